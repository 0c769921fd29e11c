// ---- catalogue begin ----
// Every text the page shows, in the ten languages of the language select and
// in its order. Each language has the same keys, and no text is empty. Texts
// are plain text except disclaimerHtml, which is markup. The placeholders
// {file}, {size}, {code} and {version} are filled in by the code that uses
// the text. The backend's own German result texts are not in here; the page
// maps them onto the status keys.
const catalogue = (() => {
  // The product's web page, named in the e-mail that carries a pickup code.
  const productPage = "https://www.velmorin.example/velmorin";
  const productPageNoScheme = productPage.replace(/^https?:\/\//, "");

  // E-mail bodies: CR LF between lines, no break after the last one.
  const mailBody = (...lines) => lines.join("\r\n");

  // Security and disclaimer markup: two sections, each a heading and a list
  // whose items start with a bold label. Texts must already be valid markup.
  const infoList = (items) =>
    '<ul class="info-list">' +
    items.map(([label, text]) => `<li><strong>${label}</strong> ${text}</li>`).join("") +
    "</ul>";
  const disclaimer = ({ e2eeTitle, intro, e2ee, legalTitle, legal }) =>
    `<h3 class="info-heading">🔒 ${e2eeTitle}</h3>` +
    `<p class="info-text">${intro}</p>` +
    infoList(e2ee) +
    `<h3 class="info-heading">⚖️ ${legalTitle}</h3>` +
    infoList(legal);

  return {
    de: {
      // Header and start view
      subtitle: "Dateien Ende-zu-Ende verschlüsselt mit einem Abholcode teilen",
      sslActive: "SSL-Aktiv",
      droptext: "📂 Datei oder Ordner hierher ziehen",
      or: "oder",
      btnSelectFile: "📄 Datei wählen",
      btnSelectFolder: "📁 Ordner wählen",
      showDownloadBtn: "📥 Datei empfangen",
      btnDisclaimer: "🛡️ Sicherheit & Haftungsausschluss",
      // Prompt view
      promptUpload: "Abholcode für diese Datei:",
      promptDownload: "Abholcode eingeben:",
      passPlaceholder: "Abholcode (mind. 6 Zeichen)...",
      actionBtnConfirm: "Bestätigen",
      actionBtnEncrypt: "🔒 Jetzt verschlüsseln & bereitstellen",
      actionBtnDownload: "🔓 Datei mit Abholcode herunterladen",
      cancelBtn: "Abbrechen",
      // Success view
      successTitle: "Bereit zum Teilen!",
      successSub: "Deine Datei wurde verschlüsselt hochgeladen. Gib diesen Abholcode an den Empfänger weiter:",
      btnCopyPassphrase: "📋 Kopieren",
      btnCopyPassphraseSuccess: "✓ Code kopiert!",
      btnSendEmail: "✉️ Per E-Mail senden",
      expirationTitle: "Begrenzte Gültigkeit",
      expirationDesc:
        "Dieser Abholcode / Link ist nur 24 Stunden gültig und wird nach dem ersten Herunterladen automatisch vom Server gelöscht.",
      btnDone: "Fertig",
      // Transfer view and progress cards
      transferTitleUpload: "📤 Upload läuft...",
      transferTitleDownload: "📥 Download läuft...",
      zipStepTitle: "📦 1. Archiv komprimieren (ZIP)",
      encryptStepTitle: "🔒 2. Verschlüsseln (AES-256)",
      uploadStepTitle: "📤 3. Zum Server übertragen",
      downloadStepTitle: "📥 Herunterladen & Entschlüsseln",
      etaPrefix: "Restzeit: ",
      etaDone: "Fertig",
      btnCancelTransfer: "✖ Übertragung abbrechen",
      // Status line
      enterCodeWarning: "Bitte Abholcode eingeben!",
      minCodeWarning: "Der Abholcode muss aus mindestens 6 Zeichen bestehen!",
      aborted: "Vorgang abgebrochen.",
      cancelling: "Abbruch wird durchgeführt...",
      cancelled: "Übertragung abgebrochen.",
      clipboardError: "Konnte nicht in die Zwischenablage kopieren.",
      statusUploadSuccess: "Erfolg! '{file}' wurde Ende-zu-Ende verschlüsselt hochgeladen.",
      statusDownloadSuccess: "Erfolg! '{file}' ({size}) sicher gespeichert.",
      statusWrongCodeOrNotFound:
        "Falscher Abholcode oder Datei nicht gefunden (möglicherweise bereits heruntergeladen oder abgelaufen)!",
      statusWrongCodeDecryptFail: "Falscher Abholcode! Entschlüsselung fehlgeschlagen.",
      statusSaveCanceled: "Speichern abgebrochen. (Datei bleibt auf dem Server erhalten)",
      statusServerUnreachable: "Server nicht erreichbar!",
      statusRateLimit: "Limit erreicht: Zu viele Anfragen. Bitte warten Sie 5 Minuten.",
      statusConflict: "Upload fehlgeschlagen. Bitte erneut versuchen.",
      statusTransferAborted: "Übertragung abgebrochen.",
      statusDownloadAborted: "Download abgebrochen.",
      statusNoFileSelected: "Keine Datei ausgewählt!",
      statusAccessDenied: "Fehler: Zugriff verweigert (403).",
      statusServerMessage: "Meldung des Servers: {message}",
      // Server badge
      serverChecking: "Serverprüfung...",
      serverConnected: "Server online",
      serverDisconnected: "Server offline",
      tipServerChecking: "Die Verbindung zum Transferserver wird geprüft...",
      tipServerConnected: "Der Transferserver ist erreichbar. Klicke für eine erneute Prüfung.",
      tipServerDisconnected: "Der Transferserver ist nicht erreichbar. Klicke für einen neuen Versuch.",
      // Version badge and update banner
      updateAvailable: "Update verfügbar!",
      updateBannerText: "Neue Version {version} verfügbar!",
      updateDownloadBtn: "Herunterladen",
      tipUpdateAvailableBadge: "Update auf {version} verfügbar! Klicke zum Herunterladen.",
      tipAppVersionUpToDate: "Aktuelle Version von Velmorin (auf dem neuesten Stand).",
      tipAppVersionBadge: "Installierte Version von Velmorin. Klicke, um die Download-Seite zu öffnen.",
      tipUpdateDownload: "Öffnet die Download-Seite der neuen Version im Browser.",
      tipUpdateDismiss: "Diesen Hinweis ausblenden.",
      // Modals
      modalTitle: "🛡️ Sicherheit & Haftungsausschluss",
      modalClose: "Verstanden",
      disclaimerHtml: disclaimer({
        e2eeTitle: "Technische Details: Ende-zu-Ende-Verschlüsselung (E2EE)",
        intro:
          "Velmorin folgt dem Zero-Knowledge-Prinzip: Nur du und der Empfänger können die übertragenen Daten lesen – der Server nicht.",
        e2ee: [
          ["Lokale Verschlüsselung:", "Deine Daten werden vor dem Upload auf deinem Computer mit AES-256-GCM verschlüsselt. Unverschlüsselte Daten verlassen niemals dein Gerät."],
          ["Schlüsselableitung:", "Der 256-Bit-Schlüssel wird mit PBKDF2 in 100.000 Durchläufen von HMAC-SHA256 aus dem Abholcode abgeleitet."],
          ["Anonymes Token:", "Der Server erhält nur ein anonymes Einweg-Token zum Auffinden der Übertragung; der Abholcode selbst wird niemals gesendet."],
          ["Kein Klartext auf dem Server:", "Der Server kennt weder den Dateinamen noch den Inhalt."],
          ["Automatische Löschung:", "Eine Übertragung wird nach dem ersten Herunterladen gelöscht, spätestens nach 24 Stunden."],
        ],
        legalTitle: "Haftungsausschluss",
        legal: [
          ["Illegale Inhalte:", "Das Teilen illegaler Inhalte ist ausdrücklich verboten."],
          ["Keine Gewährleistung:", "Software und Server werden kostenlos und ohne Gewähr für Verfügbarkeit oder Datenerhalt bereitgestellt."],
          ["Eigene Verantwortung:", "Du bist für deine Daten selbst verantwortlich. Geht der Abholcode verloren, lassen sich die Daten nicht wiederherstellen."],
        ],
      }),
      tipModalClose: "Dieses Fenster schließen.",
      closeConfirmTitle: "⚠️ Übertragung läuft",
      closeConfirmText:
        "Es läuft aktuell noch eine Dateiübertragung. Wenn Sie Velmorin jetzt beenden, wird der Transfer abgebrochen.",
      closeConfirmContinue: "Weiterlaufen lassen",
      closeConfirmQuit: "Abbrechen & Beenden",
      tipCloseConfirmContinue: "Hinweis schließen und die Übertragung weiterlaufen lassen.",
      tipCloseConfirmQuit: "Die laufende Übertragung abbrechen und Velmorin beenden.",
      // Element tooltips
      defaultTooltip: "Bewege den Mauszeiger über ein Element für Details.",
      tipSslBadge: "Die Verbindung zum Transferserver ist per TLS geschützt.",
      tipDropzone:
        "Ziehe eine Datei oder einen Ordner hierher, um sie verschlüsselt zu senden. Ordner werden vorher in ein ZIP-Archiv gepackt.",
      tipSelectFile: "Eine einzelne Datei zum Senden auswählen.",
      tipSelectFolder: "Einen Ordner zum Senden auswählen; er wird vorher in ein ZIP-Archiv gepackt.",
      tipShowDownload: "Abholcode erhalten? Gib ihn hier ein, um die Datei herunterzuladen.",
      tipDisclaimer: "Wie die Verschlüsselung funktioniert, und die Nutzungsbedingungen.",
      tipPassphrase: "Gib den erhaltenen Abholcode ein (mindestens 6 Zeichen).",
      tipPassphraseUpload: "Automatisch generierter 12-stelliger Abholcode (schreibgeschützt).",
      tipActionBtn: "Startet mit diesem Abholcode die Verschlüsselung und den Upload bzw. den Download.",
      tipCancelBtn: "Zurück zum Start, ohne etwas zu übertragen.",
      tipCopyCode: "Den Abholcode in die Zwischenablage kopieren.",
      tipSendEmail: "Öffnet dein E-Mail-Programm mit einer vorbereiteten Nachricht, die den Abholcode enthält.",
      tipExpiration: "Der Server löscht die Datei nach dem ersten Herunterladen, spätestens nach 24 Stunden.",
      tipDone: "Zurück zum Start.",
      tipCancelTransfer: "Die laufende Übertragung abbrechen.",
      // E-mail, dialogs and defaults
      emailSubject: "Velmorin: Abholcode für {file}",
      emailBody: mailBody(
        "Hallo,",
        "",
        "ich habe dir über Velmorin eine Datei (\"{file}\") bereitgestellt.",
        "",
        "Dein Abholcode lautet:",
        "{code}",
        "",
        "Wichtiger Hinweis:",
        "Dieser Abholcode / Link ist nur 24 Stunden gültig und wird nach dem Herunterladen automatisch vom Server gelöscht.",
        "",
        "Falls du Velmorin noch nicht auf deinem Computer hast, kannst du es hier:",
        productPage + " kostenlos herunterladen.",
        "",
        "Viele Grüße",
      ),
      defaultFileName: "Datei",
      dialogSelectFile: "Wähle eine Datei",
      dialogSelectFolder: "Wähle einen Ordner",
      dialogSaveAs: "Datei speichern unter",
    },

    en: {
      // Header and start view
      subtitle: "Share files end-to-end encrypted with a pickup code",
      sslActive: "SSL-Active",
      droptext: "📂 Drop a file or folder here",
      or: "or",
      btnSelectFile: "📄 Select File",
      btnSelectFolder: "📁 Select Folder",
      showDownloadBtn: "📥 Receive a File",
      btnDisclaimer: "🛡️ Security & Disclaimer",
      // Prompt view
      promptUpload: "Pickup code for this file:",
      promptDownload: "Enter pickup code:",
      passPlaceholder: "Pickup code (min. 6 chars)...",
      actionBtnConfirm: "Confirm",
      actionBtnEncrypt: "🔒 Encrypt & Share Now",
      actionBtnDownload: "🔓 Download with Pickup Code",
      cancelBtn: "Cancel",
      // Success view
      successTitle: "Ready to share!",
      successSub: "Your file was encrypted and uploaded. Pass this pickup code on to the recipient:",
      btnCopyPassphrase: "📋 Copy",
      btnCopyPassphraseSuccess: "✓ Code Copied!",
      btnSendEmail: "✉️ Send by E-mail",
      expirationTitle: "Limited validity",
      expirationDesc:
        "This pickup code is valid for 24 hours only and will be permanently deleted from the server upon first download.",
      btnDone: "Done",
      // Transfer view and progress cards
      transferTitleUpload: "📤 Upload in progress...",
      transferTitleDownload: "📥 Download in progress...",
      zipStepTitle: "📦 1. Compressing archive (ZIP)",
      encryptStepTitle: "🔒 2. Encrypting (AES-256)",
      uploadStepTitle: "📤 3. Transferring to server",
      downloadStepTitle: "📥 Downloading & Decrypting",
      etaPrefix: "Time left: ",
      etaDone: "Done",
      btnCancelTransfer: "✖ Cancel Transfer",
      // Status line
      enterCodeWarning: "Please enter a pickup code!",
      minCodeWarning: "The pickup code must be at least 6 characters long!",
      aborted: "Operation cancelled.",
      cancelling: "Cancelling transfer...",
      cancelled: "Transfer cancelled.",
      clipboardError: "Could not copy to clipboard.",
      statusUploadSuccess: "Success! '{file}' was uploaded end-to-end encrypted.",
      statusDownloadSuccess: "Success! '{file}' ({size}) saved securely.",
      statusWrongCodeOrNotFound:
        "Invalid pickup code or file not found (may be expired or already downloaded)!",
      statusWrongCodeDecryptFail: "Incorrect pickup code! Decryption failed.",
      statusSaveCanceled: "Save canceled. (File remains on server)",
      statusServerUnreachable: "Server unreachable!",
      statusRateLimit: "Rate limit reached: Too many requests. Please wait 5 minutes.",
      statusConflict: "Upload failed. Please try again.",
      statusTransferAborted: "Transfer canceled.",
      statusDownloadAborted: "Download canceled.",
      statusNoFileSelected: "No file selected!",
      statusAccessDenied: "Error: Access denied (403).",
      statusServerMessage: "Message from the server: {message}",
      // Server badge
      serverChecking: "Checking server...",
      serverConnected: "Server online",
      serverDisconnected: "Server offline",
      tipServerChecking: "Checking the connection to the transfer server...",
      tipServerConnected: "The transfer server is reachable. Click to check again.",
      tipServerDisconnected: "The transfer server cannot be reached. Click to try again.",
      // Version badge and update banner
      updateAvailable: "Update available!",
      updateBannerText: "New version {version} available!",
      updateDownloadBtn: "Download",
      tipUpdateAvailableBadge: "Update to {version} available! Click to download.",
      tipAppVersionUpToDate: "Current version of Velmorin (up to date).",
      tipAppVersionBadge: "Installed version of Velmorin. Click to open the download page.",
      tipUpdateDownload: "Opens the download page of the new version in your browser.",
      tipUpdateDismiss: "Hide this notice.",
      // Modals
      modalTitle: "🛡️ Security & Disclaimer",
      modalClose: "Got it",
      disclaimerHtml: disclaimer({
        e2eeTitle: "Technical details: end-to-end encryption (E2EE)",
        intro:
          "Velmorin follows a zero-knowledge design: only you and the recipient can read the transferred data – the server cannot.",
        e2ee: [
          ["Local encryption:", "Your data is encrypted on your computer with AES-256-GCM before it is uploaded. Unencrypted data never leaves your device."],
          ["Key derivation:", "The 256-bit key is derived from the pickup code with PBKDF2 over 100,000 iterations of HMAC-SHA256."],
          ["Anonymous token:", "The server only receives an anonymous one-way lookup token; the pickup code itself is never sent."],
          ["No plaintext on the server:", "The server sees neither the file name nor the content."],
          ["Automatic deletion:", "A transfer is deleted after its first download, or after 24 hours at the latest."],
        ],
        legalTitle: "Disclaimer",
        legal: [
          ["Illegal content:", "Sharing illegal content is strictly forbidden."],
          ["No warranty:", "The software and the server are provided free of charge, without any warranty of availability or data preservation."],
          ["Your responsibility:", "You are responsible for your data. If the pickup code is lost, the data cannot be restored."],
        ],
      }),
      tipModalClose: "Close this window.",
      closeConfirmTitle: "⚠️ Transfer in progress",
      closeConfirmText:
        "A file transfer is currently in progress. Closing Velmorin now will cancel the transfer.",
      closeConfirmContinue: "Keep Running",
      closeConfirmQuit: "Cancel & Exit",
      tipCloseConfirmContinue: "Close this notice and let the transfer continue.",
      tipCloseConfirmQuit: "Cancel the running transfer and quit Velmorin.",
      // Element tooltips
      defaultTooltip: "Hover over an element for details.",
      tipSslBadge: "The connection to the transfer server is protected by TLS.",
      tipDropzone:
        "Drag a file or folder here to send it encrypted. Folders are packed into a ZIP archive first.",
      tipSelectFile: "Choose a single file to send.",
      tipSelectFolder: "Choose a folder to send; it is packed into a ZIP archive first.",
      tipShowDownload: "Received a pickup code? Enter it here to download the file.",
      tipDisclaimer: "How the encryption works, and the terms of use.",
      tipPassphrase: "Enter the pickup code you received (at least 6 characters).",
      tipPassphraseUpload: "Automatically generated 12-character pickup code (read-only).",
      tipActionBtn: "Starts the encryption and upload, or the download, with this pickup code.",
      tipCancelBtn: "Go back to the start without transferring anything.",
      tipCopyCode: "Copy the pickup code to the clipboard.",
      tipSendEmail: "Opens your e-mail program with a prepared message containing the pickup code.",
      tipExpiration: "The server deletes the file after the first download, or after 24 hours at the latest.",
      tipDone: "Back to the start.",
      tipCancelTransfer: "Stop the running transfer.",
      // E-mail, dialogs and defaults
      emailSubject: "Velmorin: Pickup code for {file}",
      emailBody: mailBody(
        "Hello,",
        "",
        "I have shared a file with you via Velmorin (\"{file}\").",
        "",
        "Your pickup code is:",
        "{code}",
        "",
        "Important note:",
        "This pickup code is valid for 24 hours only and is permanently deleted after the first download.",
        "",
        "If you do not have Velmorin yet, you can download it for free here:",
        productPage + ".",
        "",
        "Best regards",
      ),
      defaultFileName: "File",
      dialogSelectFile: "Select a File",
      dialogSelectFolder: "Select a Folder",
      dialogSaveAs: "Save File As",
    },

    fr: {
      // Header and start view
      subtitle: "Partagez des fichiers chiffrés de bout en bout avec un code de retrait",
      sslActive: "SSL actif",
      droptext: "📂 Déposez un fichier ou un dossier ici",
      or: "ou",
      btnSelectFile: "📄 Choisir un fichier",
      btnSelectFolder: "📁 Choisir un dossier",
      showDownloadBtn: "📥 Recevoir un fichier",
      btnDisclaimer: "🛡️ Sécurité & mentions légales",
      // Prompt view
      promptUpload: "Code de retrait pour ce fichier :",
      promptDownload: "Saisissez le code de retrait :",
      passPlaceholder: "Code de retrait (min. 6 caractères)...",
      actionBtnConfirm: "Confirmer",
      actionBtnEncrypt: "🔒 Chiffrer & partager maintenant",
      actionBtnDownload: "🔓 Télécharger avec le code de retrait",
      cancelBtn: "Annuler",
      // Success view
      successTitle: "Prêt à partager !",
      successSub: "Votre fichier a été chiffré et envoyé. Transmettez ce code de retrait au destinataire :",
      btnCopyPassphrase: "📋 Copier",
      btnCopyPassphraseSuccess: "✓ Code copié !",
      btnSendEmail: "✉️ Envoyer par e-mail",
      expirationTitle: "Validité limitée",
      expirationDesc:
        "Ce code de retrait n'est valable que 24 heures et sera définitivement supprimé du serveur dès le premier téléchargement.",
      btnDone: "Terminé",
      // Transfer view and progress cards
      transferTitleUpload: "📤 Envoi en cours...",
      transferTitleDownload: "📥 Téléchargement en cours...",
      zipStepTitle: "📦 1. Compression de l'archive (ZIP)",
      encryptStepTitle: "🔒 2. Chiffrement (AES-256)",
      uploadStepTitle: "📤 3. Transfert vers le serveur",
      downloadStepTitle: "📥 Téléchargement & déchiffrement",
      etaPrefix: "Temps restant : ",
      etaDone: "Terminé",
      btnCancelTransfer: "✖ Annuler le transfert",
      // Status line
      enterCodeWarning: "Veuillez saisir un code de retrait !",
      minCodeWarning: "Le code de retrait doit comporter au moins 6 caractères !",
      aborted: "Opération annulée.",
      cancelling: "Annulation du transfert...",
      cancelled: "Transfert annulé.",
      clipboardError: "Impossible de copier dans le presse-papiers.",
      statusUploadSuccess: "Succès ! '{file}' a été envoyé chiffré de bout en bout.",
      statusDownloadSuccess: "Succès ! '{file}' ({size}) enregistré en toute sécurité.",
      statusWrongCodeOrNotFound:
        "Code de retrait invalide ou fichier introuvable (peut-être expiré ou déjà téléchargé) !",
      statusWrongCodeDecryptFail: "Code de retrait incorrect ! Le déchiffrement a échoué.",
      statusSaveCanceled: "Enregistrement annulé. (Le fichier reste sur le serveur)",
      statusServerUnreachable: "Serveur injoignable !",
      statusRateLimit: "Limite atteinte : trop de requêtes. Veuillez patienter 5 minutes.",
      statusConflict: "Échec de l'envoi. Veuillez réessayer.",
      statusTransferAborted: "Transfert annulé.",
      statusDownloadAborted: "Téléchargement annulé.",
      statusNoFileSelected: "Aucun fichier sélectionné !",
      statusAccessDenied: "Erreur : accès refusé (403).",
      statusServerMessage: "Message du serveur : {message}",
      // Server badge
      serverChecking: "Vérification du serveur...",
      serverConnected: "Serveur en ligne",
      serverDisconnected: "Serveur hors ligne",
      tipServerChecking: "Vérification de la connexion au serveur de transfert...",
      tipServerConnected: "Le serveur de transfert est joignable. Cliquez pour vérifier à nouveau.",
      tipServerDisconnected: "Le serveur de transfert est injoignable. Cliquez pour réessayer.",
      // Version badge and update banner
      updateAvailable: "Mise à jour disponible !",
      updateBannerText: "Nouvelle version {version} disponible !",
      updateDownloadBtn: "Télécharger",
      tipUpdateAvailableBadge: "Mise à jour vers {version} disponible ! Cliquez pour la télécharger.",
      tipAppVersionUpToDate: "Version actuelle de Velmorin (à jour).",
      tipAppVersionBadge: "Version installée de Velmorin. Cliquez pour ouvrir la page de téléchargement.",
      tipUpdateDownload: "Ouvre la page de téléchargement de la nouvelle version dans le navigateur.",
      tipUpdateDismiss: "Masquer cet avis.",
      // Modals
      modalTitle: "🛡️ Sécurité & mentions légales",
      modalClose: "Compris",
      disclaimerHtml: disclaimer({
        e2eeTitle: "Détails techniques : chiffrement de bout en bout (E2EE)",
        intro:
          "Velmorin repose sur le principe « zero knowledge » : seuls vous et le destinataire pouvez lire les données transférées, jamais le serveur.",
        e2ee: [
          ["Chiffrement local :", "Vos données sont chiffrées sur votre ordinateur avec AES-256-GCM avant l'envoi. Aucune donnée non chiffrée ne quitte votre appareil."],
          ["Dérivation de clé :", "La clé de 256 bits est dérivée du code de retrait avec PBKDF2 en 100 000 itérations de HMAC-SHA256."],
          ["Jeton anonyme :", "Le serveur ne reçoit qu'un jeton de recherche anonyme à sens unique, jamais le code de retrait lui-même ; il ne voit ni le nom du fichier ni son contenu."],
          ["Suppression automatique :", "Un transfert est supprimé après le premier téléchargement, au plus tard après 24 heures."],
        ],
        legalTitle: "Clause de non-responsabilité",
        legal: [
          ["Contenus illégaux :", "Le partage de contenus illégaux est strictement interdit."],
          ["Aucune garantie :", "Le logiciel et le serveur sont fournis gratuitement, sans garantie de disponibilité ni de conservation des données."],
          ["Votre responsabilité :", "Vous êtes responsable de vos données. Si le code de retrait est perdu, les données ne peuvent pas être récupérées."],
        ],
      }),
      tipModalClose: "Fermer cette fenêtre.",
      closeConfirmTitle: "⚠️ Transfert en cours",
      closeConfirmText:
        "Un transfert de fichier est en cours. Si vous fermez Velmorin maintenant, le transfert sera annulé.",
      closeConfirmContinue: "Continuer",
      closeConfirmQuit: "Annuler & quitter",
      tipCloseConfirmContinue: "Fermer cet avis et laisser le transfert se poursuivre.",
      tipCloseConfirmQuit: "Annuler le transfert en cours et quitter Velmorin.",
      // Element tooltips
      defaultTooltip: "Survolez un élément pour afficher des détails.",
      tipSslBadge: "La connexion au serveur de transfert est protégée par TLS.",
      tipDropzone:
        "Glissez ici un fichier ou un dossier pour l'envoyer chiffré. Les dossiers sont d'abord compressés en archive ZIP.",
      tipSelectFile: "Choisir un seul fichier à envoyer.",
      tipSelectFolder: "Choisir un dossier à envoyer ; il est d'abord compressé en archive ZIP.",
      tipShowDownload: "Vous avez reçu un code de retrait ? Saisissez-le ici pour télécharger le fichier.",
      tipDisclaimer: "Fonctionnement du chiffrement et conditions d'utilisation.",
      tipPassphrase: "Saisissez le code de retrait reçu (au moins 6 caractères).",
      tipPassphraseUpload: "Code de retrait de 12 caractères généré automatiquement (lecture seule).",
      tipActionBtn: "Lance le chiffrement et l'envoi, ou le téléchargement, avec ce code de retrait.",
      tipCancelBtn: "Revenir à l'accueil sans rien transférer.",
      tipCopyCode: "Copier le code de retrait dans le presse-papiers.",
      tipSendEmail: "Ouvre votre messagerie avec un message prêt à envoyer contenant le code de retrait.",
      tipExpiration: "Le serveur supprime le fichier après le premier téléchargement, au plus tard après 24 heures.",
      tipDone: "Revenir à l'accueil.",
      tipCancelTransfer: "Arrêter le transfert en cours.",
      // E-mail, dialogs and defaults
      emailSubject: "Velmorin : code de retrait pour {file}",
      emailBody: mailBody(
        "Bonjour,",
        "",
        "J'ai partagé un fichier avec vous via Velmorin (\"{file}\").",
        "",
        "Votre code de retrait est :",
        "{code}",
        "",
        "Important : ce code est valable 24 heures et sera supprimé après le premier téléchargement.",
        "",
        "Si vous n'avez pas encore Velmorin, vous pouvez le télécharger gratuitement ici :",
        productPage,
        "",
        "Cordialement",
      ),
      defaultFileName: "Fichier",
      dialogSelectFile: "Choisir un fichier",
      dialogSelectFolder: "Choisir un dossier",
      dialogSaveAs: "Enregistrer le fichier sous",
    },

    es: {
      // Header and start view
      subtitle: "Comparte archivos con cifrado de extremo a extremo mediante un código de recogida",
      sslActive: "SSL activo",
      droptext: "📂 Suelta aquí un archivo o una carpeta",
      or: "o",
      btnSelectFile: "📄 Elegir archivo",
      btnSelectFolder: "📁 Elegir carpeta",
      showDownloadBtn: "📥 Recibir un archivo",
      btnDisclaimer: "🛡️ Seguridad y aviso legal",
      // Prompt view
      promptUpload: "Código de recogida para este archivo:",
      promptDownload: "Introduce el código de recogida:",
      passPlaceholder: "Código de recogida (mín. 6 caracteres)...",
      actionBtnConfirm: "Confirmar",
      actionBtnEncrypt: "🔒 Cifrar y compartir ahora",
      actionBtnDownload: "🔓 Descargar con código de recogida",
      cancelBtn: "Cancelar",
      // Success view
      successTitle: "¡Listo para compartir!",
      successSub: "Tu archivo se ha cifrado y subido. Pasa este código de recogida al destinatario:",
      btnCopyPassphrase: "📋 Copiar",
      btnCopyPassphraseSuccess: "✓ ¡Código copiado!",
      btnSendEmail: "✉️ Enviar por correo",
      expirationTitle: "Validez limitada",
      expirationDesc:
        "Este código de recogida solo es válido durante 24 horas y se eliminará definitivamente del servidor tras la primera descarga.",
      btnDone: "Hecho",
      // Transfer view and progress cards
      transferTitleUpload: "📤 Subida en curso...",
      transferTitleDownload: "📥 Descarga en curso...",
      zipStepTitle: "📦 1. Comprimiendo archivo (ZIP)",
      encryptStepTitle: "🔒 2. Cifrando (AES-256)",
      uploadStepTitle: "📤 3. Transfiriendo al servidor",
      downloadStepTitle: "📥 Descargando y descifrando",
      etaPrefix: "Tiempo restante: ",
      etaDone: "Listo",
      btnCancelTransfer: "✖ Cancelar transferencia",
      // Status line
      enterCodeWarning: "¡Introduce un código de recogida!",
      minCodeWarning: "¡El código de recogida debe tener al menos 6 caracteres!",
      aborted: "Operación cancelada.",
      cancelling: "Cancelando la transferencia...",
      cancelled: "Transferencia cancelada.",
      clipboardError: "No se pudo copiar al portapapeles.",
      statusUploadSuccess: "¡Éxito! '{file}' se ha subido con cifrado de extremo a extremo.",
      statusDownloadSuccess: "¡Éxito! '{file}' ({size}) guardado de forma segura.",
      statusWrongCodeOrNotFound:
        "¡Código de recogida no válido o archivo no encontrado (puede haber caducado o haberse descargado ya)!",
      statusWrongCodeDecryptFail: "¡Código de recogida incorrecto! El descifrado ha fallado.",
      statusSaveCanceled: "Guardado cancelado. (El archivo permanece en el servidor)",
      statusServerUnreachable: "¡Servidor inaccesible!",
      statusRateLimit: "Límite alcanzado: demasiadas solicitudes. Espera 5 minutos.",
      statusConflict: "Error al subir. Inténtalo de nuevo.",
      statusTransferAborted: "Transferencia cancelada.",
      statusDownloadAborted: "Descarga cancelada.",
      statusNoFileSelected: "¡No se ha seleccionado ningún archivo!",
      statusAccessDenied: "Error: acceso denegado (403).",
      statusServerMessage: "Mensaje del servidor: {message}",
      // Server badge
      serverChecking: "Comprobando servidor...",
      serverConnected: "Servidor en línea",
      serverDisconnected: "Servidor sin conexión",
      tipServerChecking: "Comprobando la conexión con el servidor de transferencia...",
      tipServerConnected: "El servidor de transferencia está accesible. Haz clic para comprobarlo de nuevo.",
      tipServerDisconnected: "No se puede acceder al servidor de transferencia. Haz clic para volver a intentarlo.",
      // Version badge and update banner
      updateAvailable: "¡Actualización disponible!",
      updateBannerText: "¡Nueva versión {version} disponible!",
      updateDownloadBtn: "Descargar",
      tipUpdateAvailableBadge: "¡Actualización a {version} disponible! Haz clic para descargarla.",
      tipAppVersionUpToDate: "Versión actual de Velmorin (actualizada).",
      tipAppVersionBadge: "Versión instalada de Velmorin. Haz clic para abrir la página de descarga.",
      tipUpdateDownload: "Abre en el navegador la página de descarga de la nueva versión.",
      tipUpdateDismiss: "Ocultar este aviso.",
      // Modals
      modalTitle: "🛡️ Seguridad y aviso legal",
      modalClose: "Entendido",
      disclaimerHtml: disclaimer({
        e2eeTitle: "Detalles técnicos: cifrado de extremo a extremo (E2EE)",
        intro:
          "Velmorin sigue un diseño de conocimiento cero (zero knowledge): solo tú y el destinatario podéis leer los datos transferidos, nunca el servidor.",
        e2ee: [
          ["Cifrado local:", "Tus datos se cifran en tu ordenador con AES-256-GCM antes de subirlos. Los datos sin cifrar nunca salen de tu dispositivo."],
          ["Derivación de la clave:", "La clave de 256 bits se deriva del código de recogida con PBKDF2 en 100.000 iteraciones de HMAC-SHA256."],
          ["Token anónimo:", "El servidor solo recibe un token de búsqueda anónimo de un solo sentido, nunca el código de recogida; no ve ni el nombre del archivo ni su contenido."],
          ["Eliminación automática:", "Una transferencia se elimina tras la primera descarga o, como muy tarde, a las 24 horas."],
        ],
        legalTitle: "Aviso legal",
        legal: [
          ["Contenido ilegal:", "Está terminantemente prohibido compartir contenido ilegal."],
          ["Sin garantía:", "El software y el servidor se ofrecen gratis, sin garantía de disponibilidad ni de conservación de los datos."],
          ["Tu responsabilidad:", "Eres responsable de tus datos. Si pierdes el código de recogida, los datos no se pueden recuperar."],
        ],
      }),
      tipModalClose: "Cerrar esta ventana.",
      closeConfirmTitle: "⚠️ Transferencia en curso",
      closeConfirmText:
        "Hay una transferencia de archivos en curso. Si cierras Velmorin ahora, la transferencia se cancelará.",
      closeConfirmContinue: "Seguir ejecutando",
      closeConfirmQuit: "Cancelar y salir",
      tipCloseConfirmContinue: "Cerrar este aviso y dejar que la transferencia continúe.",
      tipCloseConfirmQuit: "Cancelar la transferencia en curso y salir de Velmorin.",
      // Element tooltips
      defaultTooltip: "Pasa el ratón sobre un elemento para ver detalles.",
      tipSslBadge: "La conexión con el servidor de transferencia está protegida por TLS.",
      tipDropzone:
        "Arrastra aquí un archivo o una carpeta para enviarlo cifrado. Las carpetas se empaquetan antes en un archivo ZIP.",
      tipSelectFile: "Elige un único archivo para enviar.",
      tipSelectFolder: "Elige una carpeta para enviar; antes se empaqueta en un archivo ZIP.",
      tipShowDownload: "¿Has recibido un código de recogida? Introdúcelo aquí para descargar el archivo.",
      tipDisclaimer: "Cómo funciona el cifrado y condiciones de uso.",
      tipPassphrase: "Introduce el código de recogida recibido (al menos 6 caracteres).",
      tipPassphraseUpload: "Código de recogida de 12 caracteres generado automáticamente (solo lectura).",
      tipActionBtn: "Inicia con este código de recogida el cifrado y la subida, o la descarga.",
      tipCancelBtn: "Volver al inicio sin transferir nada.",
      tipCopyCode: "Copiar el código de recogida al portapapeles.",
      tipSendEmail: "Abre tu programa de correo con un mensaje preparado que contiene el código de recogida.",
      tipExpiration: "El servidor elimina el archivo tras la primera descarga o, como muy tarde, a las 24 horas.",
      tipDone: "Volver al inicio.",
      tipCancelTransfer: "Detener la transferencia en curso.",
      // E-mail, dialogs and defaults
      emailSubject: "Velmorin: código de recogida para {file}",
      emailBody: mailBody(
        "Hola:",
        "",
        "He compartido contigo un archivo a través de Velmorin (\"{file}\").",
        "",
        "Tu código de recogida es:",
        "{code}",
        "",
        "Si aún no tienes Velmorin, puedes descargarlo gratis aquí:",
        productPage,
        "",
        "Un saludo",
      ),
      defaultFileName: "Archivo",
      dialogSelectFile: "Selecciona un archivo",
      dialogSelectFolder: "Selecciona una carpeta",
      dialogSaveAs: "Guardar archivo como",
    },

    it: {
      // Header and start view
      subtitle: "Condividi file con crittografia end-to-end tramite un codice di ritiro",
      sslActive: "SSL attivo",
      droptext: "📂 Trascina qui un file o una cartella",
      or: "oppure",
      btnSelectFile: "📄 Scegli file",
      btnSelectFolder: "📁 Scegli cartella",
      showDownloadBtn: "📥 Ricevi un file",
      btnDisclaimer: "🛡️ Sicurezza e note legali",
      // Prompt view
      promptUpload: "Codice di ritiro per questo file:",
      promptDownload: "Inserisci il codice di ritiro:",
      passPlaceholder: "Codice di ritiro (min. 6 caratteri)...",
      actionBtnConfirm: "Conferma",
      actionBtnEncrypt: "🔒 Cifra e condividi ora",
      actionBtnDownload: "🔓 Scarica con il codice di ritiro",
      cancelBtn: "Annulla",
      // Success view
      successTitle: "Pronto per la condivisione!",
      successSub: "Il tuo file è stato cifrato e caricato. Passa questo codice di ritiro al destinatario:",
      btnCopyPassphrase: "📋 Copia",
      btnCopyPassphraseSuccess: "✓ Codice copiato!",
      btnSendEmail: "✉️ Invia per e-mail",
      expirationTitle: "Validità limitata",
      expirationDesc:
        "Questo codice di ritiro è valido solo 24 ore e verrà eliminato definitivamente dal server al primo download.",
      btnDone: "Fatto",
      // Transfer view and progress cards
      transferTitleUpload: "📤 Caricamento in corso...",
      transferTitleDownload: "📥 Download in corso...",
      zipStepTitle: "📦 1. Compressione dell'archivio (ZIP)",
      encryptStepTitle: "🔒 2. Cifratura (AES-256)",
      uploadStepTitle: "📤 3. Trasferimento al server",
      downloadStepTitle: "📥 Download e decifratura",
      etaPrefix: "Tempo rimanente: ",
      etaDone: "Completato",
      btnCancelTransfer: "✖ Annulla trasferimento",
      // Status line
      enterCodeWarning: "Inserisci un codice di ritiro!",
      minCodeWarning: "Il codice di ritiro deve contenere almeno 6 caratteri!",
      aborted: "Operazione annullata.",
      cancelling: "Annullamento del trasferimento...",
      cancelled: "Trasferimento annullato.",
      clipboardError: "Impossibile copiare negli appunti.",
      statusUploadSuccess: "Operazione riuscita! '{file}' è stato caricato con crittografia end-to-end.",
      statusDownloadSuccess: "Operazione riuscita! '{file}' ({size}) salvato in modo sicuro.",
      statusWrongCodeOrNotFound:
        "Codice di ritiro non valido o file non trovato (potrebbe essere scaduto o già scaricato)!",
      statusWrongCodeDecryptFail: "Codice di ritiro errato! Decifratura non riuscita.",
      statusSaveCanceled: "Salvataggio annullato. (Il file resta sul server)",
      statusServerUnreachable: "Server non raggiungibile!",
      statusRateLimit: "Limite raggiunto: troppe richieste. Attendi 5 minuti.",
      statusConflict: "Caricamento non riuscito. Riprova.",
      statusTransferAborted: "Trasferimento annullato.",
      statusDownloadAborted: "Download annullato.",
      statusNoFileSelected: "Nessun file selezionato!",
      statusAccessDenied: "Errore: accesso negato (403).",
      statusServerMessage: "Messaggio del server: {message}",
      // Server badge
      serverChecking: "Verifica del server...",
      serverConnected: "Server online",
      serverDisconnected: "Server offline",
      tipServerChecking: "Verifica della connessione al server di trasferimento in corso...",
      tipServerConnected: "Il server di trasferimento è raggiungibile. Clicca per verificare di nuovo.",
      tipServerDisconnected: "Il server di trasferimento non è raggiungibile. Clicca per riprovare.",
      // Version badge and update banner
      updateAvailable: "Aggiornamento disponibile!",
      updateBannerText: "Nuova versione {version} disponibile!",
      updateDownloadBtn: "Scarica",
      tipUpdateAvailableBadge: "Aggiornamento a {version} disponibile! Clicca per scaricarlo.",
      tipAppVersionUpToDate: "Versione attuale di Velmorin (aggiornata).",
      tipAppVersionBadge: "Versione installata di Velmorin. Clicca per aprire la pagina di download.",
      tipUpdateDownload: "Apre nel browser la pagina di download della nuova versione.",
      tipUpdateDismiss: "Nascondi questo avviso.",
      // Modals
      modalTitle: "🛡️ Sicurezza e note legali",
      modalClose: "Ho capito",
      disclaimerHtml: disclaimer({
        e2eeTitle: "Dettagli tecnici: crittografia end-to-end (E2EE)",
        intro:
          "Velmorin segue il principio zero-knowledge: solo tu e il destinatario potete leggere i dati trasferiti, mai il server.",
        e2ee: [
          ["Cifratura locale:", "I tuoi dati vengono cifrati sul tuo computer con AES-256-GCM prima del caricamento. I dati non cifrati non lasciano mai il tuo dispositivo."],
          ["Derivazione della chiave:", "La chiave a 256 bit è derivata dal codice di ritiro con PBKDF2 in 100.000 iterazioni di HMAC-SHA256."],
          ["Token anonimo:", "Il server riceve solo un token di ricerca anonimo e unidirezionale, mai il codice di ritiro; non vede né il nome del file né il contenuto."],
          ["Eliminazione automatica:", "Un trasferimento viene eliminato dopo il primo download, al più tardi dopo 24 ore."],
        ],
        legalTitle: "Esclusione di responsabilità",
        legal: [
          ["Contenuti illegali:", "La condivisione di contenuti illegali è severamente vietata."],
          ["Nessuna garanzia:", "Il software e il server sono forniti gratuitamente, senza garanzia di disponibilità o di conservazione dei dati."],
          ["Responsabilità personale:", "Sei responsabile dei tuoi dati. Se il codice di ritiro va perso, i dati non possono essere recuperati."],
        ],
      }),
      tipModalClose: "Chiudi questa finestra.",
      closeConfirmTitle: "⚠️ Trasferimento in corso",
      closeConfirmText:
        "È in corso un trasferimento di file. Se chiudi Velmorin ora, il trasferimento verrà annullato.",
      closeConfirmContinue: "Continua",
      closeConfirmQuit: "Annulla ed esci",
      tipCloseConfirmContinue: "Chiudi questo avviso e lascia proseguire il trasferimento.",
      tipCloseConfirmQuit: "Annulla il trasferimento in corso ed esci da Velmorin.",
      // Element tooltips
      defaultTooltip: "Passa il mouse su un elemento per i dettagli.",
      tipSslBadge: "La connessione al server di trasferimento è protetta da TLS.",
      tipDropzone:
        "Trascina qui un file o una cartella per inviarli cifrati. Le cartelle vengono prima compresse in un archivio ZIP.",
      tipSelectFile: "Scegli un singolo file da inviare.",
      tipSelectFolder: "Scegli una cartella da inviare; viene prima compressa in un archivio ZIP.",
      tipShowDownload: "Hai ricevuto un codice di ritiro? Inseriscilo qui per scaricare il file.",
      tipDisclaimer: "Come funziona la crittografia e condizioni d'uso.",
      tipPassphrase: "Inserisci il codice di ritiro ricevuto (almeno 6 caratteri).",
      tipPassphraseUpload: "Codice di ritiro di 12 caratteri generato automaticamente (sola lettura).",
      tipActionBtn: "Avvia con questo codice di ritiro la cifratura e il caricamento, oppure il download.",
      tipCancelBtn: "Torna all'inizio senza trasferire nulla.",
      tipCopyCode: "Copia il codice di ritiro negli appunti.",
      tipSendEmail: "Apre il programma di posta con un messaggio già pronto che contiene il codice di ritiro.",
      tipExpiration: "Il server elimina il file dopo il primo download, al più tardi dopo 24 ore.",
      tipDone: "Torna all'inizio.",
      tipCancelTransfer: "Interrompi il trasferimento in corso.",
      // E-mail, dialogs and defaults
      emailSubject: "Velmorin: codice di ritiro per {file}",
      emailBody: mailBody(
        "Ciao,",
        "",
        "ho condiviso con te un file tramite Velmorin (\"{file}\").",
        "",
        "Il tuo codice di ritiro è:",
        "{code}",
        "",
        "Se non hai ancora Velmorin, puoi scaricarlo gratuitamente qui:",
        productPage,
        "",
        "Un saluto",
      ),
      defaultFileName: "File",
      dialogSelectFile: "Seleziona un file",
      dialogSelectFolder: "Seleziona una cartella",
      dialogSaveAs: "Salva file con nome",
    },

    nl: {
      // Header and start view
      subtitle: "Deel bestanden end-to-end versleuteld met een ophaalcode",
      sslActive: "SSL actief",
      droptext: "📂 Sleep een bestand of map hierheen",
      or: "of",
      btnSelectFile: "📄 Bestand kiezen",
      btnSelectFolder: "📁 Map kiezen",
      showDownloadBtn: "📥 Bestand ontvangen",
      btnDisclaimer: "🛡️ Beveiliging & disclaimer",
      // Prompt view
      promptUpload: "Ophaalcode voor dit bestand:",
      promptDownload: "Voer de ophaalcode in:",
      passPlaceholder: "Ophaalcode (min. 6 tekens)...",
      actionBtnConfirm: "Bevestigen",
      actionBtnEncrypt: "🔒 Nu versleutelen & delen",
      actionBtnDownload: "🔓 Downloaden met ophaalcode",
      cancelBtn: "Annuleren",
      // Success view
      successTitle: "Klaar om te delen!",
      successSub: "Je bestand is versleuteld en geüpload. Geef deze ophaalcode door aan de ontvanger:",
      btnCopyPassphrase: "📋 Kopiëren",
      btnCopyPassphraseSuccess: "✓ Code gekopieerd!",
      btnSendEmail: "✉️ Per e-mail versturen",
      expirationTitle: "Beperkte geldigheid",
      expirationDesc:
        "Deze ophaalcode is slechts 24 uur geldig en wordt na de eerste download definitief van de server verwijderd.",
      btnDone: "Klaar",
      // Transfer view and progress cards
      transferTitleUpload: "📤 Bezig met uploaden...",
      transferTitleDownload: "📥 Bezig met downloaden...",
      zipStepTitle: "📦 1. Archief comprimeren (ZIP)",
      encryptStepTitle: "🔒 2. Versleutelen (AES-256)",
      uploadStepTitle: "📤 3. Naar de server overbrengen",
      downloadStepTitle: "📥 Downloaden & ontsleutelen",
      etaPrefix: "Resterende tijd: ",
      etaDone: "Klaar",
      btnCancelTransfer: "✖ Overdracht annuleren",
      // Status line
      enterCodeWarning: "Voer een ophaalcode in!",
      minCodeWarning: "De ophaalcode moet minstens 6 tekens lang zijn!",
      aborted: "Bewerking geannuleerd.",
      cancelling: "Overdracht wordt geannuleerd...",
      cancelled: "Overdracht geannuleerd.",
      clipboardError: "Kopiëren naar het klembord is mislukt.",
      statusUploadSuccess: "Gelukt! '{file}' is end-to-end versleuteld geüpload.",
      statusDownloadSuccess: "Gelukt! '{file}' ({size}) veilig opgeslagen.",
      statusWrongCodeOrNotFound:
        "Ongeldige ophaalcode of bestand niet gevonden (mogelijk verlopen of al gedownload)!",
      statusWrongCodeDecryptFail: "Onjuiste ophaalcode! Ontsleutelen mislukt.",
      statusSaveCanceled: "Opslaan geannuleerd. (Bestand blijft op de server)",
      statusServerUnreachable: "Server niet bereikbaar!",
      statusRateLimit: "Limiet bereikt: te veel verzoeken. Wacht 5 minuten.",
      statusConflict: "Uploaden mislukt. Probeer het opnieuw.",
      statusTransferAborted: "Overdracht geannuleerd.",
      statusDownloadAborted: "Download geannuleerd.",
      statusNoFileSelected: "Geen bestand geselecteerd!",
      statusAccessDenied: "Fout: toegang geweigerd (403).",
      statusServerMessage: "Bericht van de server: {message}",
      // Server badge
      serverChecking: "Server controleren...",
      serverConnected: "Server online",
      serverDisconnected: "Server offline",
      tipServerChecking: "De verbinding met de overdrachtsserver wordt gecontroleerd...",
      tipServerConnected: "De overdrachtsserver is bereikbaar. Klik om opnieuw te controleren.",
      tipServerDisconnected: "De overdrachtsserver is niet bereikbaar. Klik om het opnieuw te proberen.",
      // Version badge and update banner
      updateAvailable: "Update beschikbaar!",
      updateBannerText: "Nieuwe versie {version} beschikbaar!",
      updateDownloadBtn: "Downloaden",
      tipUpdateAvailableBadge: "Update naar {version} beschikbaar! Klik om te downloaden.",
      tipAppVersionUpToDate: "Huidige versie van Velmorin (up-to-date).",
      tipAppVersionBadge: "Geïnstalleerde versie van Velmorin. Klik om de downloadpagina te openen.",
      tipUpdateDownload: "Opent de downloadpagina van de nieuwe versie in je browser.",
      tipUpdateDismiss: "Deze melding verbergen.",
      // Modals
      modalTitle: "🛡️ Beveiliging & disclaimer",
      modalClose: "Begrepen",
      disclaimerHtml: disclaimer({
        e2eeTitle: "Technische details: end-to-end-versleuteling (E2EE)",
        intro:
          "Velmorin werkt volgens het zero-knowledge-principe: alleen jij en de ontvanger kunnen de overgedragen gegevens lezen, de server niet.",
        e2ee: [
          ["Lokale versleuteling:", "Je gegevens worden vóór het uploaden op je computer versleuteld met AES-256-GCM. Onversleutelde gegevens verlaten nooit je apparaat."],
          ["Sleutelafleiding:", "De 256-bits sleutel wordt met PBKDF2 in 100.000 iteraties van HMAC-SHA256 afgeleid van de ophaalcode."],
          ["Anoniem token:", "De server ontvangt alleen een anoniem eenrichtings-opzoektoken, nooit de ophaalcode zelf; hij ziet bestandsnaam noch inhoud."],
          ["Automatisch verwijderen:", "Een overdracht wordt na de eerste download verwijderd, uiterlijk na 24 uur."],
        ],
        legalTitle: "Disclaimer",
        legal: [
          ["Illegale inhoud:", "Het delen van illegale inhoud is strikt verboden."],
          ["Geen garantie:", "De software en de server worden gratis aangeboden, zonder garantie op beschikbaarheid of behoud van gegevens."],
          ["Eigen verantwoordelijkheid:", "Je bent zelf verantwoordelijk voor je gegevens. Raakt de ophaalcode kwijt, dan kunnen de gegevens niet worden hersteld."],
        ],
      }),
      tipModalClose: "Dit venster sluiten.",
      closeConfirmTitle: "⚠️ Overdracht bezig",
      closeConfirmText:
        "Er loopt nog een bestandsoverdracht. Als je Velmorin nu sluit, wordt de overdracht geannuleerd.",
      closeConfirmContinue: "Laten doorlopen",
      closeConfirmQuit: "Annuleren & afsluiten",
      tipCloseConfirmContinue: "Deze melding sluiten en de overdracht laten doorgaan.",
      tipCloseConfirmQuit: "De lopende overdracht annuleren en Velmorin afsluiten.",
      // Element tooltips
      defaultTooltip: "Beweeg de muis over een element voor details.",
      tipSslBadge: "De verbinding met de overdrachtsserver is beveiligd met TLS.",
      tipDropzone:
        "Sleep een bestand of map hierheen om het versleuteld te versturen. Mappen worden eerst in een ZIP-archief verpakt.",
      tipSelectFile: "Kies één bestand om te versturen.",
      tipSelectFolder: "Kies een map om te versturen; die wordt eerst in een ZIP-archief verpakt.",
      tipShowDownload: "Een ophaalcode ontvangen? Voer hem hier in om het bestand te downloaden.",
      tipDisclaimer: "Hoe de versleuteling werkt, en de gebruiksvoorwaarden.",
      tipPassphrase: "Voer de ontvangen ophaalcode in (minstens 6 tekens).",
      tipPassphraseUpload: "Automatisch gegenereerde ophaalcode van 12 tekens (alleen-lezen).",
      tipActionBtn: "Start met deze ophaalcode het versleutelen en uploaden, of het downloaden.",
      tipCancelBtn: "Terug naar het begin zonder iets over te dragen.",
      tipCopyCode: "De ophaalcode naar het klembord kopiëren.",
      tipSendEmail: "Opent je e-mailprogramma met een kant-en-klaar bericht met de ophaalcode.",
      tipExpiration: "De server verwijdert het bestand na de eerste download, uiterlijk na 24 uur.",
      tipDone: "Terug naar het begin.",
      tipCancelTransfer: "De lopende overdracht stoppen.",
      // E-mail, dialogs and defaults
      emailSubject: "Velmorin: ophaalcode voor {file}",
      emailBody: mailBody(
        "Hallo,",
        "",
        "Ik heb je via Velmorin een bestand (\"{file}\") gestuurd.",
        "",
        "Je ophaalcode is:",
        "{code}",
        "",
        "Heb je Velmorin nog niet? Je kunt het hier gratis downloaden:",
        productPage,
        "",
        "Met vriendelijke groet",
      ),
      defaultFileName: "Bestand",
      dialogSelectFile: "Selecteer een bestand",
      dialogSelectFolder: "Selecteer een map",
      dialogSaveAs: "Bestand opslaan als",
    },

    pl: {
      // Header and start view
      subtitle: "Udostępniaj pliki zaszyfrowane end-to-end za pomocą kodu odbioru",
      sslActive: "SSL aktywny",
      droptext: "📂 Upuść tutaj plik lub folder",
      or: "lub",
      btnSelectFile: "📄 Wybierz plik",
      btnSelectFolder: "📁 Wybierz folder",
      showDownloadBtn: "📥 Odbierz plik",
      btnDisclaimer: "🛡️ Bezpieczeństwo i zastrzeżenia",
      // Prompt view
      promptUpload: "Kod odbioru dla tego pliku:",
      promptDownload: "Wpisz kod odbioru:",
      passPlaceholder: "Kod odbioru (min. 6 znaków)...",
      actionBtnConfirm: "Potwierdź",
      actionBtnEncrypt: "🔒 Zaszyfruj i udostępnij teraz",
      actionBtnDownload: "🔓 Pobierz za pomocą kodu odbioru",
      cancelBtn: "Anuluj",
      // Success view
      successTitle: "Gotowe do udostępnienia!",
      successSub: "Twój plik został zaszyfrowany i przesłany. Przekaż ten kod odbioru odbiorcy:",
      btnCopyPassphrase: "📋 Kopiuj",
      btnCopyPassphraseSuccess: "✓ Kod skopiowany!",
      btnSendEmail: "✉️ Wyślij e-mailem",
      expirationTitle: "Ograniczona ważność",
      expirationDesc:
        "Ten kod odbioru jest ważny tylko przez 24 godziny i zostanie trwale usunięty z serwera po pierwszym pobraniu.",
      btnDone: "Gotowe",
      // Transfer view and progress cards
      transferTitleUpload: "📤 Trwa wysyłanie...",
      transferTitleDownload: "📥 Trwa pobieranie...",
      zipStepTitle: "📦 1. Kompresowanie archiwum (ZIP)",
      encryptStepTitle: "🔒 2. Szyfrowanie (AES-256)",
      uploadStepTitle: "📤 3. Przesyłanie na serwer",
      downloadStepTitle: "📥 Pobieranie i odszyfrowywanie",
      etaPrefix: "Pozostały czas: ",
      etaDone: "Gotowe",
      btnCancelTransfer: "✖ Anuluj transfer",
      // Status line
      enterCodeWarning: "Wpisz kod odbioru!",
      minCodeWarning: "Kod odbioru musi mieć co najmniej 6 znaków!",
      aborted: "Operacja anulowana.",
      cancelling: "Anulowanie transferu...",
      cancelled: "Transfer anulowany.",
      clipboardError: "Nie udało się skopiować do schowka.",
      statusUploadSuccess: "Sukces! Plik '{file}' został przesłany z szyfrowaniem end-to-end.",
      statusDownloadSuccess: "Sukces! Plik '{file}' ({size}) został bezpiecznie zapisany.",
      statusWrongCodeOrNotFound:
        "Nieprawidłowy kod odbioru lub nie znaleziono pliku (mógł wygasnąć albo został już pobrany)!",
      statusWrongCodeDecryptFail: "Błędny kod odbioru! Odszyfrowanie nie powiodło się.",
      statusSaveCanceled: "Zapisywanie anulowane. (Plik pozostaje na serwerze)",
      statusServerUnreachable: "Serwer nieosiągalny!",
      statusRateLimit: "Osiągnięto limit: zbyt wiele żądań. Odczekaj 5 minut.",
      statusConflict: "Przesyłanie nie powiodło się. Spróbuj ponownie.",
      statusTransferAborted: "Transfer anulowany.",
      statusDownloadAborted: "Pobieranie anulowane.",
      statusNoFileSelected: "Nie wybrano pliku!",
      statusAccessDenied: "Błąd: odmowa dostępu (403).",
      statusServerMessage: "Komunikat serwera: {message}",
      // Server badge
      serverChecking: "Sprawdzanie serwera...",
      serverConnected: "Serwer online",
      serverDisconnected: "Serwer offline",
      tipServerChecking: "Trwa sprawdzanie połączenia z serwerem transferu...",
      tipServerConnected: "Serwer transferu jest osiągalny. Kliknij, aby sprawdzić ponownie.",
      tipServerDisconnected: "Serwer transferu jest nieosiągalny. Kliknij, aby spróbować ponownie.",
      // Version badge and update banner
      updateAvailable: "Dostępna aktualizacja!",
      updateBannerText: "Dostępna nowa wersja {version}!",
      updateDownloadBtn: "Pobierz",
      tipUpdateAvailableBadge: "Dostępna aktualizacja do wersji {version}! Kliknij, aby pobrać.",
      tipAppVersionUpToDate: "Aktualna wersja Velmorin (najnowsza).",
      tipAppVersionBadge: "Zainstalowana wersja Velmorin. Kliknij, aby otworzyć stronę pobierania.",
      tipUpdateDownload: "Otwiera w przeglądarce stronę pobierania nowej wersji.",
      tipUpdateDismiss: "Ukryj to powiadomienie.",
      // Modals
      modalTitle: "🛡️ Bezpieczeństwo i zastrzeżenia",
      modalClose: "Rozumiem",
      disclaimerHtml: disclaimer({
        e2eeTitle: "Szczegóły techniczne: szyfrowanie end-to-end (E2EE)",
        intro:
          "Velmorin działa w modelu zero-knowledge: tylko Ty i odbiorca możecie odczytać przesyłane dane, serwer nie.",
        e2ee: [
          ["Szyfrowanie lokalne:", "Dane są szyfrowane na Twoim komputerze algorytmem AES-256-GCM przed wysłaniem, a 256-bitowy klucz powstaje z kodu odbioru za pomocą PBKDF2 (100 000 iteracji HMAC-SHA256). Niezaszyfrowane dane nigdy nie opuszczają urządzenia."],
          ["Anonimowy token:", "Serwer otrzymuje tylko anonimowy, jednokierunkowy token wyszukiwania, nigdy sam kod odbioru; nie zna ani nazwy pliku, ani jego zawartości."],
          ["Automatyczne usuwanie:", "Transfer jest usuwany po pierwszym pobraniu, najpóźniej po 24 godzinach."],
        ],
        legalTitle: "Zastrzeżenia prawne",
        legal: [
          ["Nielegalne treści:", "Udostępnianie nielegalnych treści jest surowo zabronione."],
          ["Brak gwarancji:", "Oprogramowanie i serwer są udostępniane bezpłatnie, bez gwarancji dostępności ani zachowania danych."],
          ["Odpowiedzialność:", "Odpowiadasz za swoje dane. Po utracie kodu odbioru danych nie da się odzyskać."],
        ],
      }),
      tipModalClose: "Zamknij to okno.",
      closeConfirmTitle: "⚠️ Trwa transfer",
      closeConfirmText:
        "Trwa transfer pliku. Jeśli teraz zamkniesz Velmorin, transfer zostanie anulowany.",
      closeConfirmContinue: "Kontynuuj",
      closeConfirmQuit: "Anuluj i zakończ",
      tipCloseConfirmContinue: "Zamknij to powiadomienie i pozwól kontynuować transfer.",
      tipCloseConfirmQuit: "Anuluj trwający transfer i zamknij Velmorin.",
      // Element tooltips
      defaultTooltip: "Najedź kursorem na element, aby zobaczyć szczegóły.",
      tipSslBadge: "Połączenie z serwerem transferu jest chronione przez TLS.",
      tipDropzone:
        "Przeciągnij tutaj plik lub folder, aby wysłać go w postaci zaszyfrowanej. Foldery są najpierw pakowane do archiwum ZIP.",
      tipSelectFile: "Wybierz pojedynczy plik do wysłania.",
      tipSelectFolder: "Wybierz folder do wysłania; zostanie najpierw spakowany do archiwum ZIP.",
      tipShowDownload: "Masz kod odbioru? Wpisz go tutaj, aby pobrać plik.",
      tipDisclaimer: "Jak działa szyfrowanie oraz warunki korzystania.",
      tipPassphrase: "Wpisz otrzymany kod odbioru (co najmniej 6 znaków).",
      tipPassphraseUpload: "Automatycznie wygenerowany 12-znakowy kod odbioru (tylko do odczytu).",
      tipActionBtn: "Uruchamia z tym kodem odbioru szyfrowanie i wysyłanie albo pobieranie.",
      tipCancelBtn: "Wróć do początku bez przesyłania czegokolwiek.",
      tipCopyCode: "Skopiuj kod odbioru do schowka.",
      tipSendEmail: "Otwiera program pocztowy z gotową wiadomością zawierającą kod odbioru.",
      tipExpiration: "Serwer usuwa plik po pierwszym pobraniu, najpóźniej po 24 godzinach.",
      tipDone: "Wróć do początku.",
      tipCancelTransfer: "Zatrzymaj trwający transfer.",
      // E-mail, dialogs and defaults
      emailSubject: "Velmorin: kod odbioru dla {file}",
      emailBody: mailBody(
        "Cześć,",
        "",
        "przez Velmorin udostępniono Ci plik (\"{file}\").",
        "",
        "Twój kod odbioru to:",
        "{code}",
        "",
        "Jeśli nie masz jeszcze Velmorin, możesz go pobrać za darmo tutaj:",
        productPage,
        "",
        "Pozdrawiam",
      ),
      defaultFileName: "Plik",
      dialogSelectFile: "Wybierz plik",
      dialogSelectFolder: "Wybierz folder",
      dialogSaveAs: "Zapisz plik jako",
    },

    tr: {
      // Header and start view
      subtitle: "Dosyaları teslim alma koduyla uçtan uca şifreli paylaşın",
      sslActive: "SSL etkin",
      droptext: "📂 Dosya veya klasörü buraya bırakın",
      or: "veya",
      btnSelectFile: "📄 Dosya seç",
      btnSelectFolder: "📁 Klasör seç",
      showDownloadBtn: "📥 Dosya al",
      btnDisclaimer: "🛡️ Güvenlik ve sorumluluk reddi",
      // Prompt view
      promptUpload: "Bu dosyanın teslim alma kodu:",
      promptDownload: "Teslim alma kodunu girin:",
      passPlaceholder: "Teslim alma kodu (en az 6 karakter)...",
      actionBtnConfirm: "Onayla",
      actionBtnEncrypt: "🔒 Şimdi şifrele ve paylaş",
      actionBtnDownload: "🔓 Teslim alma koduyla indir",
      cancelBtn: "İptal",
      // Success view
      successTitle: "Paylaşıma hazır!",
      successSub: "Dosyanız şifrelendi ve yüklendi. Bu teslim alma kodunu alıcıya iletin:",
      btnCopyPassphrase: "📋 Kopyala",
      btnCopyPassphraseSuccess: "✓ Kod kopyalandı!",
      btnSendEmail: "✉️ E-postayla gönder",
      expirationTitle: "Sınırlı geçerlilik",
      expirationDesc:
        "Bu teslim alma kodu yalnızca 24 saat geçerlidir ve ilk indirmeden sonra sunucudan kalıcı olarak silinir.",
      btnDone: "Tamam",
      // Transfer view and progress cards
      transferTitleUpload: "📤 Yükleniyor...",
      transferTitleDownload: "📥 İndiriliyor...",
      zipStepTitle: "📦 1. Arşiv sıkıştırılıyor (ZIP)",
      encryptStepTitle: "🔒 2. Şifreleniyor (AES-256)",
      uploadStepTitle: "📤 3. Sunucuya aktarılıyor",
      downloadStepTitle: "📥 İndiriliyor ve şifre çözülüyor",
      etaPrefix: "Kalan süre: ",
      etaDone: "Bitti",
      btnCancelTransfer: "✖ Aktarımı iptal et",
      // Status line
      enterCodeWarning: "Lütfen bir teslim alma kodu girin!",
      minCodeWarning: "Teslim alma kodu en az 6 karakter olmalıdır!",
      aborted: "İşlem iptal edildi.",
      cancelling: "Aktarım iptal ediliyor...",
      cancelled: "Aktarım iptal edildi.",
      clipboardError: "Panoya kopyalanamadı.",
      statusUploadSuccess: "Başarılı! '{file}' uçtan uca şifrelenerek yüklendi.",
      statusDownloadSuccess: "Başarılı! '{file}' ({size}) güvenle kaydedildi.",
      statusWrongCodeOrNotFound:
        "Geçersiz teslim alma kodu veya dosya bulunamadı (süresi dolmuş ya da zaten indirilmiş olabilir)!",
      statusWrongCodeDecryptFail: "Yanlış teslim alma kodu! Şifre çözme başarısız oldu.",
      statusSaveCanceled: "Kaydetme iptal edildi. (Dosya sunucuda kalıyor)",
      statusServerUnreachable: "Sunucuya ulaşılamıyor!",
      statusRateLimit: "Sınıra ulaşıldı: Çok fazla istek. Lütfen 5 dakika bekleyin.",
      statusConflict: "Yükleme başarısız oldu. Lütfen tekrar deneyin.",
      statusTransferAborted: "Aktarım iptal edildi.",
      statusDownloadAborted: "İndirme iptal edildi.",
      statusNoFileSelected: "Dosya seçilmedi!",
      statusAccessDenied: "Hata: Erişim reddedildi (403).",
      statusServerMessage: "Sunucunun mesajı: {message}",
      // Server badge
      serverChecking: "Sunucu denetleniyor...",
      serverConnected: "Sunucu çevrimiçi",
      serverDisconnected: "Sunucu çevrimdışı",
      tipServerChecking: "Aktarım sunucusuyla bağlantı denetleniyor...",
      tipServerConnected: "Aktarım sunucusuna ulaşılabiliyor. Yeniden denetlemek için tıklayın.",
      tipServerDisconnected: "Aktarım sunucusuna ulaşılamıyor. Yeniden denemek için tıklayın.",
      // Version badge and update banner
      updateAvailable: "Güncelleme mevcut!",
      updateBannerText: "Yeni sürüm {version} mevcut!",
      updateDownloadBtn: "İndir",
      tipUpdateAvailableBadge: "{version} sürümüne güncelleme mevcut! İndirmek için tıklayın.",
      tipAppVersionUpToDate: "Velmorin'in mevcut sürümü (güncel).",
      tipAppVersionBadge: "Velmorin'in yüklü sürümü. İndirme sayfasını açmak için tıklayın.",
      tipUpdateDownload: "Yeni sürümün indirme sayfasını tarayıcıda açar.",
      tipUpdateDismiss: "Bu bildirimi gizle.",
      // Modals
      modalTitle: "🛡️ Güvenlik ve sorumluluk reddi",
      modalClose: "Anladım",
      disclaimerHtml: disclaimer({
        e2eeTitle: "Teknik ayrıntılar: uçtan uca şifreleme (E2EE)",
        intro:
          "Velmorin sıfır bilgi (zero-knowledge) ilkesiyle çalışır: aktarılan verileri yalnızca siz ve alıcı okuyabilir, sunucu okuyamaz.",
        e2ee: [
          ["Yerel şifreleme:", "Verileriniz yüklenmeden önce bilgisayarınızda AES-256-GCM ile şifrelenir; 256 bit anahtar, teslim alma kodundan PBKDF2 ile (100.000 HMAC-SHA256 yinelemesi) türetilir. Şifrelenmemiş veri cihazınızdan asla çıkmaz."],
          ["Anonim belirteç:", "Sunucu yalnızca anonim, tek yönlü bir arama belirteci alır, teslim alma kodunun kendisini asla almaz; dosya adını da içeriği de göremez."],
          ["Otomatik silme:", "Bir aktarım ilk indirmeden sonra, en geç 24 saat içinde silinir."],
        ],
        legalTitle: "Sorumluluk reddi",
        legal: [
          ["Yasa dışı içerik:", "Yasa dışı içerik paylaşmak kesinlikle yasaktır."],
          ["Garanti yok:", "Yazılım ve sunucu ücretsiz olarak, erişilebilirlik veya verilerin korunması konusunda hiçbir garanti verilmeden sunulur."],
          ["Sorumluluk sizde:", "Verilerinizden siz sorumlusunuz. Teslim alma kodu kaybolursa veriler geri getirilemez."],
        ],
      }),
      tipModalClose: "Bu pencereyi kapat.",
      closeConfirmTitle: "⚠️ Aktarım sürüyor",
      closeConfirmText:
        "Şu anda bir dosya aktarımı sürüyor. Velmorin'i şimdi kapatırsanız aktarım iptal edilir.",
      closeConfirmContinue: "Çalışmaya devam etsin",
      closeConfirmQuit: "İptal et ve çık",
      tipCloseConfirmContinue: "Bu bildirimi kapat ve aktarımın sürmesine izin ver.",
      tipCloseConfirmQuit: "Süren aktarımı iptal et ve Velmorin'den çık.",
      // Element tooltips
      defaultTooltip: "Ayrıntılar için fareyle bir öğenin üzerine gelin.",
      tipSslBadge: "Aktarım sunucusuyla bağlantı TLS ile korunuyor.",
      tipDropzone:
        "Şifreli göndermek için bir dosya veya klasörü buraya sürükleyin. Klasörler önce bir ZIP arşivine paketlenir.",
      tipSelectFile: "Göndermek için tek bir dosya seçin.",
      tipSelectFolder: "Göndermek için bir klasör seçin; önce bir ZIP arşivine paketlenir.",
      tipShowDownload: "Teslim alma kodu mu aldınız? Dosyayı indirmek için kodu buraya girin.",
      tipDisclaimer: "Şifrelemenin nasıl çalıştığı ve kullanım koşulları.",
      tipPassphrase: "Aldığınız teslim alma kodunu girin (en az 6 karakter).",
      tipPassphraseUpload: "Otomatik oluşturulan 12 karakterlik teslim alma kodu (salt okunur).",
      tipActionBtn: "Bu teslim alma koduyla şifrelemeyi ve yüklemeyi ya da indirmeyi başlatır.",
      tipCancelBtn: "Hiçbir şey aktarmadan başlangıca dön.",
      tipCopyCode: "Teslim alma kodunu panoya kopyala.",
      tipSendEmail: "E-posta programınızı, teslim alma kodunu içeren hazır bir iletiyle açar.",
      tipExpiration: "Sunucu dosyayı ilk indirmeden sonra, en geç 24 saat içinde siler.",
      tipDone: "Başlangıca dön.",
      tipCancelTransfer: "Süren aktarımı durdur.",
      // E-mail, dialogs and defaults
      emailSubject: "Velmorin: {file} için teslim alma kodu",
      emailBody: mailBody(
        "Merhaba,",
        "",
        "Velmorin üzerinden seninle bir dosya paylaştım (\"{file}\").",
        "",
        "Teslim alma kodun:",
        "{code}",
        "",
        "Henüz Velmorin'in yoksa " + productPageNoScheme + " adresinden ücretsiz indirebilirsin.",
        "",
        "Selamlar",
      ),
      defaultFileName: "Dosya",
      dialogSelectFile: "Bir dosya seçin",
      dialogSelectFolder: "Bir klasör seçin",
      dialogSaveAs: "Dosyayı farklı kaydet",
    },

    ru: {
      // Header and start view
      subtitle: "Передавайте файлы со сквозным шифрованием по коду получения",
      sslActive: "SSL активен",
      droptext: "📂 Перетащите сюда файл или папку",
      or: "или",
      btnSelectFile: "📄 Выбрать файл",
      btnSelectFolder: "📁 Выбрать папку",
      showDownloadBtn: "📥 Получить файл",
      btnDisclaimer: "🛡️ Безопасность и отказ от ответственности",
      // Prompt view
      promptUpload: "Код получения для этого файла:",
      promptDownload: "Введите код получения:",
      passPlaceholder: "Код получения (мин. 6 символов)...",
      actionBtnConfirm: "Подтвердить",
      actionBtnEncrypt: "🔒 Зашифровать и отправить",
      actionBtnDownload: "🔓 Скачать по коду получения",
      cancelBtn: "Отмена",
      // Success view
      successTitle: "Готово к передаче!",
      successSub: "Ваш файл зашифрован и загружен. Передайте этот код получения получателю:",
      btnCopyPassphrase: "📋 Копировать",
      btnCopyPassphraseSuccess: "✓ Код скопирован!",
      btnSendEmail: "✉️ Отправить по e-mail",
      expirationTitle: "Ограниченный срок действия",
      expirationDesc:
        "Этот код получения действителен только 24 часа и будет безвозвратно удалён с сервера после первого скачивания.",
      btnDone: "Готово",
      // Transfer view and progress cards
      transferTitleUpload: "📤 Идёт загрузка...",
      transferTitleDownload: "📥 Идёт скачивание...",
      zipStepTitle: "📦 1. Сжатие архива (ZIP)",
      encryptStepTitle: "🔒 2. Шифрование (AES-256)",
      uploadStepTitle: "📤 3. Передача на сервер",
      downloadStepTitle: "📥 Скачивание и расшифровка",
      etaPrefix: "Осталось: ",
      etaDone: "Готово",
      btnCancelTransfer: "✖ Отменить передачу",
      // Status line
      enterCodeWarning: "Введите код получения!",
      minCodeWarning: "Код получения должен содержать не менее 6 символов!",
      aborted: "Операция отменена.",
      cancelling: "Отмена передачи...",
      cancelled: "Передача отменена.",
      clipboardError: "Не удалось скопировать в буфер обмена.",
      statusUploadSuccess: "Успешно! '{file}' загружен со сквозным шифрованием.",
      statusDownloadSuccess: "Успешно! '{file}' ({size}) надёжно сохранён.",
      statusWrongCodeOrNotFound:
        "Неверный код получения или файл не найден (возможно, срок истёк или файл уже скачан)!",
      statusWrongCodeDecryptFail: "Неверный код получения! Расшифровка не удалась.",
      statusSaveCanceled: "Сохранение отменено. (Файл остаётся на сервере)",
      statusServerUnreachable: "Сервер недоступен!",
      statusRateLimit: "Достигнут лимит: слишком много запросов. Подождите 5 минут.",
      statusConflict: "Не удалось загрузить файл. Попробуйте ещё раз.",
      statusTransferAborted: "Передача отменена.",
      statusDownloadAborted: "Скачивание отменено.",
      statusNoFileSelected: "Файл не выбран!",
      statusAccessDenied: "Ошибка: доступ запрещён (403).",
      statusServerMessage: "Сообщение сервера: {message}",
      // Server badge
      serverChecking: "Проверка сервера...",
      serverConnected: "Сервер в сети",
      serverDisconnected: "Сервер не в сети",
      tipServerChecking: "Проверяется соединение с сервером передачи...",
      tipServerConnected: "Сервер передачи доступен. Нажмите, чтобы проверить снова.",
      tipServerDisconnected: "Сервер передачи недоступен. Нажмите, чтобы повторить попытку.",
      // Version badge and update banner
      updateAvailable: "Доступно обновление!",
      updateBannerText: "Доступна новая версия {version}!",
      updateDownloadBtn: "Скачать",
      tipUpdateAvailableBadge: "Доступно обновление до {version}! Нажмите, чтобы скачать.",
      tipAppVersionUpToDate: "Текущая версия Velmorin (актуальная).",
      tipAppVersionBadge: "Установленная версия Velmorin. Нажмите, чтобы открыть страницу загрузки.",
      tipUpdateDownload: "Открывает в браузере страницу загрузки новой версии.",
      tipUpdateDismiss: "Скрыть это уведомление.",
      // Modals
      modalTitle: "🛡️ Безопасность и отказ от ответственности",
      modalClose: "Понятно",
      disclaimerHtml: disclaimer({
        e2eeTitle: "Технические подробности: сквозное шифрование (E2EE)",
        intro:
          "Velmorin построен по принципу нулевого разглашения (zero-knowledge): передаваемые данные можете прочитать только вы и получатель, но не сервер.",
        e2ee: [
          ["Локальное шифрование:", "Данные шифруются на вашем компьютере алгоритмом AES-256-GCM до загрузки; 256-битный ключ выводится из кода получения с помощью PBKDF2 (100 000 итераций HMAC-SHA256). Незашифрованные данные никогда не покидают устройство."],
          ["Анонимный токен:", "Сервер получает только анонимный односторонний токен поиска, но никогда сам код получения; ему не видны ни имя файла, ни содержимое."],
          ["Автоматическое удаление:", "Передача удаляется после первого скачивания, но не позднее чем через 24 часа."],
        ],
        legalTitle: "Отказ от ответственности",
        legal: [
          ["Незаконный контент:", "Передавать незаконный контент строго запрещено."],
          ["Без гарантий:", "Программа и сервер предоставляются бесплатно, без гарантий доступности и сохранности данных."],
          ["Ваша ответственность:", "Вы отвечаете за свои данные. Если код получения утерян, восстановить данные невозможно."],
        ],
      }),
      tipModalClose: "Закрыть это окно.",
      closeConfirmTitle: "⚠️ Идёт передача",
      closeConfirmText:
        "Сейчас идёт передача файла. Если закрыть Velmorin сейчас, передача будет отменена.",
      closeConfirmContinue: "Продолжить работу",
      closeConfirmQuit: "Отменить и выйти",
      tipCloseConfirmContinue: "Закрыть это уведомление и продолжить передачу.",
      tipCloseConfirmQuit: "Отменить текущую передачу и выйти из Velmorin.",
      // Element tooltips
      defaultTooltip: "Наведите указатель на элемент, чтобы увидеть подробности.",
      tipSslBadge: "Соединение с сервером передачи защищено TLS.",
      tipDropzone:
        "Перетащите сюда файл или папку, чтобы отправить их в зашифрованном виде. Папки сначала упаковываются в ZIP-архив.",
      tipSelectFile: "Выберите один файл для отправки.",
      tipSelectFolder: "Выберите папку для отправки; сначала она упаковывается в ZIP-архив.",
      tipShowDownload: "Получили код? Введите его здесь, чтобы скачать файл.",
      tipDisclaimer: "Как работает шифрование, и условия использования.",
      tipPassphrase: "Введите полученный код (не менее 6 символов).",
      tipPassphraseUpload: "Автоматически созданный 12-значный код получения (только чтение).",
      tipActionBtn: "Запускает с этим кодом получения шифрование и загрузку или скачивание.",
      tipCancelBtn: "Вернуться в начало, ничего не передавая.",
      tipCopyCode: "Скопировать код получения в буфер обмена.",
      tipSendEmail: "Открывает почтовую программу с готовым письмом, содержащим код получения.",
      tipExpiration: "Сервер удаляет файл после первого скачивания, но не позднее чем через 24 часа.",
      tipDone: "Вернуться в начало.",
      tipCancelTransfer: "Остановить текущую передачу.",
      // E-mail, dialogs and defaults
      emailSubject: "Velmorin: код получения для {file}",
      emailBody: mailBody(
        "Здравствуйте!",
        "",
        "Для вас через Velmorin подготовлен файл (\"{file}\").",
        "",
        "Ваш код получения:",
        "{code}",
        "",
        "Если у вас ещё нет Velmorin, его можно бесплатно скачать здесь:",
        productPage,
        "",
        "С уважением",
      ),
      defaultFileName: "Файл",
      dialogSelectFile: "Выберите файл",
      dialogSelectFolder: "Выберите папку",
      dialogSaveAs: "Сохранить файл как",
    },

    zh: {
      // Header and start view
      subtitle: "使用取件码端到端加密分享文件",
      sslActive: "SSL 已启用",
      droptext: "📂 将文件或文件夹拖放到此处",
      or: "或",
      btnSelectFile: "📄 选择文件",
      btnSelectFolder: "📁 选择文件夹",
      showDownloadBtn: "📥 接收文件",
      btnDisclaimer: "🛡️ 安全与免责声明",
      // Prompt view
      promptUpload: "此文件的取件码：",
      promptDownload: "请输入取件码：",
      passPlaceholder: "取件码（至少 6 个字符）...",
      actionBtnConfirm: "确认",
      actionBtnEncrypt: "🔒 立即加密并分享",
      actionBtnDownload: "🔓 使用取件码下载",
      cancelBtn: "取消",
      // Success view
      successTitle: "可以分享了！",
      successSub: "您的文件已加密并上传。请将此取件码告知接收者：",
      btnCopyPassphrase: "📋 复制",
      btnCopyPassphraseSuccess: "✓ 取件码已复制！",
      btnSendEmail: "✉️ 通过电子邮件发送",
      expirationTitle: "有效期有限",
      expirationDesc: "此取件码仅在 24 小时内有效，首次下载后将从服务器上永久删除。",
      btnDone: "完成",
      // Transfer view and progress cards
      transferTitleUpload: "📤 正在上传...",
      transferTitleDownload: "📥 正在下载...",
      zipStepTitle: "📦 1. 压缩归档 (ZIP)",
      encryptStepTitle: "🔒 2. 加密 (AES-256)",
      uploadStepTitle: "📤 3. 传输到服务器",
      downloadStepTitle: "📥 下载并解密",
      etaPrefix: "剩余时间：",
      etaDone: "完成",
      btnCancelTransfer: "✖ 取消传输",
      // Status line
      enterCodeWarning: "请输入取件码！",
      minCodeWarning: "取件码至少需要 6 个字符！",
      aborted: "操作已取消。",
      cancelling: "正在取消传输...",
      cancelled: "传输已取消。",
      clipboardError: "无法复制到剪贴板。",
      statusUploadSuccess: "成功！'{file}' 已端到端加密上传。",
      statusDownloadSuccess: "成功！'{file}' ({size}) 已安全保存。",
      statusWrongCodeOrNotFound: "取件码无效或未找到文件（可能已过期或已被下载）！",
      statusWrongCodeDecryptFail: "取件码错误！解密失败。",
      statusSaveCanceled: "已取消保存。（文件仍保留在服务器上）",
      statusServerUnreachable: "无法连接服务器！",
      statusRateLimit: "已达到限制：请求过多。请等待 5 分钟。",
      statusConflict: "上传失败，请重试。",
      statusTransferAborted: "传输已取消。",
      statusDownloadAborted: "下载已取消。",
      statusNoFileSelected: "未选择文件！",
      statusAccessDenied: "错误：访问被拒绝 (403)。",
      statusServerMessage: "服务器消息：{message}",
      // Server badge
      serverChecking: "正在检查服务器...",
      serverConnected: "服务器在线",
      serverDisconnected: "服务器离线",
      tipServerChecking: "正在检查与传输服务器的连接...",
      tipServerConnected: "传输服务器可以访问。点击重新检查。",
      tipServerDisconnected: "无法访问传输服务器。点击重试。",
      // Version badge and update banner
      updateAvailable: "有可用更新！",
      updateBannerText: "新版本 {version} 已发布！",
      updateDownloadBtn: "下载",
      tipUpdateAvailableBadge: "可更新到 {version}！点击下载。",
      tipAppVersionUpToDate: "Velmorin 当前版本（已是最新）。",
      tipAppVersionBadge: "已安装的 Velmorin 版本。点击打开下载页面。",
      tipUpdateDownload: "在浏览器中打开新版本的下载页面。",
      tipUpdateDismiss: "隐藏此提示。",
      // Modals
      modalTitle: "🛡️ 安全与免责声明",
      modalClose: "我知道了",
      disclaimerHtml: disclaimer({
        e2eeTitle: "技术细节：端到端加密 (E2EE)",
        intro: "Velmorin 采用零知识 (zero-knowledge) 设计：只有您和接收者能够读取传输的数据，服务器无法读取。",
        e2ee: [
          ["本地加密：", "数据在上传前就在您的计算机上使用 AES-256-GCM 加密；256 位密钥通过 PBKDF2（100,000 次 HMAC-SHA256 迭代）从取件码派生。未加密的数据绝不会离开您的设备。"],
          ["匿名令牌：", "服务器只收到一个匿名的单向查找令牌，绝不会收到取件码本身；服务器既看不到文件名，也看不到文件内容。"],
          ["自动删除：", "传输内容在首次下载后删除，最迟在 24 小时后删除。"],
        ],
        legalTitle: "免责声明",
        legal: [
          ["非法内容：", "严禁分享任何非法内容。"],
          ["不提供担保：", "本软件和服务器免费提供，不对可用性或数据保存作任何担保。"],
          ["用户责任：", "您须对自己的数据负责。取件码一旦丢失，数据将无法恢复。"],
        ],
      }),
      tipModalClose: "关闭此窗口。",
      closeConfirmTitle: "⚠️ 正在传输",
      closeConfirmText: "当前有文件正在传输。如果现在关闭 Velmorin，传输将被取消。",
      closeConfirmContinue: "继续运行",
      closeConfirmQuit: "取消并退出",
      tipCloseConfirmContinue: "关闭此提示，让传输继续进行。",
      tipCloseConfirmQuit: "取消正在进行的传输并退出 Velmorin。",
      // Element tooltips
      defaultTooltip: "将鼠标悬停在元素上可查看详细信息。",
      tipSslBadge: "与传输服务器的连接受 TLS 保护。",
      tipDropzone: "将文件或文件夹拖到此处即可加密发送。文件夹会先打包成 ZIP 归档。",
      tipSelectFile: "选择要发送的单个文件。",
      tipSelectFolder: "选择要发送的文件夹；它会先被打包成 ZIP 归档。",
      tipShowDownload: "收到取件码了吗？在此输入即可下载文件。",
      tipDisclaimer: "加密的工作原理及使用条款。",
      tipPassphrase: "输入收到的取件码（至少 6 个字符）。",
      tipPassphraseUpload: "自动生成的 12 位取件码（只读）。",
      tipActionBtn: "使用此取件码开始加密并上传，或开始下载。",
      tipCancelBtn: "不传输任何内容，返回开始页面。",
      tipCopyCode: "将取件码复制到剪贴板。",
      tipSendEmail: "打开您的邮件程序，并填好包含取件码的邮件。",
      tipExpiration: "服务器会在首次下载后删除文件，最迟在 24 小时后删除。",
      tipDone: "返回开始页面。",
      tipCancelTransfer: "停止正在进行的传输。",
      // E-mail, dialogs and defaults
      emailSubject: "Velmorin：{file} 的取件码",
      emailBody: mailBody(
        "你好，",
        "",
        "我通过 Velmorin 与你分享了一个文件（\"{file}\"）。",
        "",
        "你的取件码是：",
        "{code}",
        "",
        "如果你还没有 Velmorin，可以在这里免费下载：",
        productPage,
        "",
        "祝好",
      ),
      defaultFileName: "文件",
      dialogSelectFile: "选择文件",
      dialogSelectFolder: "选择文件夹",
      dialogSaveAs: "文件另存为",
    },
  };
})();

// The page logic reads the catalogue under this name.
const translations = catalogue;
// ---- catalogue end ----

// Page logic: view flow, status displays and language handling. Everything
// runs on the page's single script thread; the backend is reached only
// through the runtime the shell injects as window.velmorin.

// Address of the product's web page; the version badge opens it, and the
// update banner falls back to it when the update record names no address.
const PRODUCT_PAGE_URL = "https://www.velmorin.example/velmorin/#download";

const CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
const CODE_LENGTH = 12;
const MIN_CODE_LENGTH = 6;
const COPY_FEEDBACK_MS = 2000;
const FOCUS_DELAY_MS = 50;

// ---- catalogue lookup ----

let currentLanguage = "de";

function catalogueText(language, key) {
  const table = translations[language];
  if (!table || !Object.prototype.hasOwnProperty.call(table, key)) return "";
  const text = table[key];
  return typeof text === "string" ? text : "";
}

// The key's text in the current language, else the German text, else the key.
function translate(key) {
  return catalogueText(currentLanguage, key) || catalogueText("de", key) || key;
}

// Replaces every {name} placeholder of the template in one pass, so that a
// value containing a placeholder or a "$" sequence is inserted literally.
function fillTemplate(template, values) {
  return template.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}

// ---- backend access ----

const runtime = window.velmorin;

// Calls a bound operation; always returns a promise.
function backend(operation, ...args) {
  try {
    const fn = runtime && runtime.app && runtime.app[operation];
    if (typeof fn !== "function") {
      return Promise.reject(new Error(`operation ${operation} is not available`));
    }
    return Promise.resolve(fn(...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

function subscribe(name, listener) {
  try {
    runtime.onEvent(name, listener);
  } catch (err) {
    console.warn(`Abonnement von "${name}" fehlgeschlagen:`, err);
  }
}

// ---- element helpers ----

const $ = (id) => document.getElementById(id);

const el = {
  updateBanner: $("updateBanner"),
  updateBannerText: $("updateBannerText"),
  btnUpdateDownload: $("btnUpdateDownload"),
  btnUpdateDismiss: $("btnUpdateDismiss"),
  langSelect: $("appLangSelect"),
  sslBadge: $("sslBadge"),
  versionBadge: $("appVersionBadge"),
  serverBadge: $("serverConnectionBadge"),
  serverBadgeText: $("serverConnectionBadgeText"),
  startView: $("startView"),
  promptView: $("promptView"),
  successView: $("successView"),
  transferView: $("transferView"),
  dropzone: $("dropzone"),
  btnSelectFile: $("btnSelectFile"),
  btnSelectFolder: $("btnSelectFolder"),
  showDownloadBtn: $("showDownloadBtn"),
  btnDisclaimer: $("btnDisclaimer"),
  fileInfoBox: $("fileInfoBox"),
  fileInfoIcon: $("fileInfoIcon"),
  fileInfoText: $("fileInfoText"),
  promptText: $("promptText"),
  passphrase: $("passphrase"),
  actionBtn: $("actionBtn"),
  cancelBtn: $("cancelBtn"),
  successPassphrase: $("successPassphrase"),
  btnCopyPassphrase: $("btnCopyPassphrase"),
  btnSendEmail: $("btnSendEmail"),
  btnDone: $("btnDone"),
  transferTitle: $("transferTitle"),
  transferFileInfo: $("transferFileInfo"),
  transferFileIcon: $("transferFileIcon"),
  transferFileName: $("transferFileName"),
  uploadStepsContainer: $("uploadStepsContainer"),
  zipStepBox: $("zipStepBox"),
  downloadStepBox: $("downloadStepBox"),
  btnCancelTransfer: $("btnCancelTransfer"),
  status: $("status"),
  tooltipText: $("tooltipText"),
  disclaimerModal: $("disclaimerModal"),
  disclaimerModalBody: $("disclaimerModalBody"),
  btnDisclaimerClose: $("btnDisclaimerClose"),
  btnDisclaimerCloseBottom: $("btnDisclaimerCloseBottom"),
  closeConfirmModal: $("closeConfirmModal"),
  btnCloseConfirmX: $("btnCloseConfirmX"),
  btnCloseConfirmContinue: $("btnCloseConfirmContinue"),
  btnCloseConfirmQuit: $("btnCloseConfirmQuit"),
};

function show(element, display = "block") {
  element.style.display = display;
}

function hide(element) {
  element.style.display = "none";
}

function isShown(element) {
  return element.style.display !== "none";
}

// Shows text in the status line; a failure or a refused input shows in the
// error colour, everything else in the regular status colour.
function setStatus(text, isError = false) {
  el.status.textContent = text;
  el.status.classList.toggle("error", isError);
}

function setErrorStatus(text) {
  setStatus(text, true);
}

// Shows a transfer's result text; anything but a success is a failure.
function showResult(result) {
  setStatus(localizeResultText(result), !String(result).startsWith("Erfolg"));
}

// Points the element's tooltip at a catalogue key and shows its current text.
function setTooltipKey(element, key) {
  element.setAttribute("data-tooltip-key", key);
  element.setAttribute("data-tooltip", translate(key));
}

// ---- page state ----

let currentMode = "";
let selectedPath = "";
let currentFileInfo = null;
let shareFileName = "";
let transferBusy = false;
let cancelRequested = false;

let serverCheckRunning = false;
let lastUpdateInfo = null;
let downloadPageUrl = PRODUCT_PAGE_URL;
let defaultTooltipText = "Bewege den Mauszeiger über ein Element für Details.";

let copyFeedbackTimer = null;

// ---- items ----

// Last component of a path, split at both kinds of separator.
function lastPathComponent(path) {
  const parts = String(path).split(/[\\/]/);
  return parts[parts.length - 1];
}

function asText(value) {
  return value === undefined || value === null ? "" : String(value);
}

function fileInfoFromPathInfo(record) {
  if (!record || typeof record !== "object") return null;
  return { name: asText(record.name), size_str: asText(record.size_str), is_dir: record.is_dir === true };
}

function fileInfoFromMetadata(meta) {
  return { name: asText(meta.filename), size_str: asText(meta.size_str), is_dir: meta.is_dir === true };
}

function showItem(box, icon, label, info) {
  if (!info) {
    hide(box);
    return;
  }
  icon.textContent = info.is_dir ? "📁" : "📄";
  label.textContent = info.name + " " + (info.size_str ? `(${info.size_str})` : "");
  show(box, "flex");
}

// ---- pickup code ----

// A new 12-character pickup code from the cryptographic random source. 256 is
// a multiple of the alphabet's 32 characters, so every character is equally
// likely.
function generatePickupCode() {
  const bytes = new Uint8Array(CODE_LENGTH);
  crypto.getRandomValues(bytes);
  let code = "";
  for (const b of bytes) code += CODE_ALPHABET[b % CODE_ALPHABET.length];
  return code;
}

// ---- progress cards ----

const PROGRESS_CARDS = {
  "zip-progress": { prefix: "zip", titleKey: "zipStepTitle", speed: false },
  "encrypt-progress": { prefix: "encrypt", titleKey: "encryptStepTitle", speed: false },
  "upload-progress": { prefix: "upload", titleKey: "uploadStepTitle", speed: true },
  "download-progress": { prefix: "download", titleKey: "downloadStepTitle", speed: true },
};

function cardParts(card) {
  const p = card.prefix;
  return {
    box: $(`${p}StepBox`),
    title: $(`${p}StepTitle`),
    pct: $(`${p}ProgressText`),
    bar: $(`${p}ProgressBar`),
    details: $(`${p}ProgressDetails`),
    speed: card.speed ? $(`${p}ProgressSpeed`) : null,
    eta: $(`${p}ProgressEta`),
  };
}

// The remaining-time text of a card from the payload's eta_str, which the card
// keeps so that a language change can label it again.
function setEta(eta, etaStr) {
  eta.dataset.eta = etaStr;
  const word = etaStr === "Fertig" ? translate("etaDone") : etaStr || "--:--";
  eta.textContent = translate("etaPrefix") + word;
}

function resetProgressCards() {
  for (const card of Object.values(PROGRESS_CARDS)) {
    const parts = cardParts(card);
    parts.bar.style.width = "0%";
    parts.pct.textContent = "0%";
    parts.details.textContent = "0 B / 0 B";
    setEta(parts.eta, "");
    if (parts.speed) parts.speed.textContent = "-- MB/s";
    parts.box.classList.remove("done", "active");
    parts.title.textContent = translate(card.titleKey);
  }
}

function onProgress(card, payload) {
  if (!payload || typeof payload !== "object") return;
  const parts = cardParts(card);
  let pct = Number(payload.percentage);
  if (!Number.isFinite(pct)) pct = 0;
  pct = Math.min(100, Math.max(0, pct));

  parts.bar.style.width = `${pct}%`;
  parts.pct.textContent = `${pct}%`;
  parts.details.textContent = `${asText(payload.current_str)} / ${asText(payload.total_str)}`;
  if (parts.speed) parts.speed.textContent = asText(payload.speed_str);

  setEta(parts.eta, asText(payload.eta_str));

  if (pct >= 100) {
    parts.box.classList.add("done");
    parts.box.classList.remove("active");
    parts.title.textContent = "✓ " + translate(card.titleKey);
  } else {
    parts.box.classList.add("active");
    parts.box.classList.remove("done");
  }
}

// ---- views ----

function showPromptView(mode, code, info) {
  currentMode = mode;
  hide(el.startView);
  hide(el.successView);
  hide(el.transferView);
  show(el.promptView);

  el.passphrase.value = code;
  setStatus("");
  resetProgressCards();
  el.actionBtn.disabled = false;
  el.cancelBtn.disabled = false;

  if (mode === "upload") {
    el.promptText.textContent = translate("promptUpload");
    el.actionBtn.textContent = translate("actionBtnEncrypt");
    el.passphrase.readOnly = true;
    setTooltipKey(el.passphrase, "tipPassphraseUpload");
    showItem(el.fileInfoBox, el.fileInfoIcon, el.fileInfoText, info);
  } else {
    el.promptText.textContent = translate("promptDownload");
    el.actionBtn.textContent = translate("actionBtnDownload");
    el.passphrase.readOnly = false;
    setTooltipKey(el.passphrase, "tipPassphrase");
    hide(el.fileInfoBox);
  }
  setTimeout(() => el.passphrase.focus(), FOCUS_DELAY_MS);
}

function showTransferView(mode, title, info) {
  hide(el.startView);
  hide(el.promptView);
  hide(el.successView);
  show(el.transferView);

  el.transferTitle.textContent = title;
  el.btnCancelTransfer.disabled = false;
  resetProgressCards();

  if (mode === "upload") {
    show(el.uploadStepsContainer);
    hide(el.downloadStepBox);
    if (info && info.is_dir) show(el.zipStepBox);
    else hide(el.zipStepBox);
  } else {
    hide(el.uploadStepsContainer);
    show(el.downloadStepBox);
    el.downloadStepBox.classList.remove("done");
    el.downloadStepBox.classList.add("active");
  }
  showItem(el.transferFileInfo, el.transferFileIcon, el.transferFileName, info);
}

// Returns from the transfer view to the start view. A transfer that ends after
// the user has moved on (a new prompt opened after a cancel) leaves the view
// that is shown alone, so that exactly one view stays visible.
function leaveTransferView() {
  closeCloseConfirm();
  if (isShown(el.transferView)) {
    hide(el.transferView);
    show(el.startView);
  }
  resetProgressCards();
}

function showSuccessView(code, fileName) {
  closeCloseConfirm();
  hide(el.promptView);
  hide(el.startView);
  hide(el.transferView);
  show(el.successView);
  el.successPassphrase.textContent = code;
  if (fileName) shareFileName = fileName;
  setStatus("");
  resetProgressCards();
}

function resetToStart() {
  show(el.startView);
  hide(el.promptView);
  hide(el.successView);
  hide(el.transferView);
  el.passphrase.value = "";
  el.passphrase.readOnly = false;
  selectedPath = "";
  currentFileInfo = null;
  el.actionBtn.disabled = false;
  el.cancelBtn.disabled = false;
  resetProgressCards();
}

// ---- selection ----

// While an action runs and no cancel was asked for, a selection is ignored:
// it would replace the transfer view (its progress and its cancel button) or
// the download prompt that is waiting for its preview or save dialog.
function selectionRefused() {
  return transferBusy && !cancelRequested;
}

async function handleSelectedPath(path) {
  if (typeof path !== "string" || path === "") return;
  if (selectionRefused()) return;
  let info = null;
  try {
    info = fileInfoFromPathInfo(await backend("GetPathInfo", path));
  } catch (err) {
    console.warn("GetPathInfo fehlgeschlagen:", err);
  }
  if (selectionRefused()) return;
  if (!info) info = { name: lastPathComponent(path), size_str: "", is_dir: false };
  // The path is taken together with its record, after the lookup: when two
  // selections overlap, the prompt shows and the upload sends the same item.
  selectedPath = path;
  currentFileInfo = info;
  shareFileName = info.name;
  showPromptView("upload", generatePickupCode(), info);
}

function onPathsDropped(paths) {
  el.dropzone.classList.remove("dragover");
  if (Array.isArray(paths) && paths.length > 0) handleSelectedPath(paths[0]);
}

async function selectWithDialog(operation, titleKey) {
  let path = "";
  try {
    path = await backend(operation, translate(titleKey));
  } catch (err) {
    console.warn(`${operation} fehlgeschlagen:`, err);
    return;
  }
  await handleSelectedPath(path);
}

// ---- result texts ----

const UPLOAD_SUCCESS = /^Erfolg!\s+'([^']+)'\s+wurde/;
const DOWNLOAD_SUCCESS = /^Erfolg!\s+'([^']+)'\s+\(([^)]+)\)\s+sicher gespeichert\./;

const RESULT_ROWS = [
  [["Falscher Abholcode oder Datei nicht gefunden", "Invalid or expired download token"], "statusWrongCodeOrNotFound"],
  [["Falscher Abholcode! Entschlüsselung fehlgeschlagen"], "statusWrongCodeDecryptFail"],
  [["Speichern abgebrochen"], "statusSaveCanceled"],
  [["Server nicht erreichbar"], "statusServerUnreachable"],
  [["Limit erreicht", "Rate limit reached"], "statusRateLimit"],
  [
    ["Upload fehlgeschlagen. Bitte erneut versuchen.", "Upload failed. Please try again.", "bereits in Verwendung", "already in use"],
    "statusConflict",
  ],
  [["Übertragung abgebrochen"], "statusTransferAborted"],
  [["Download abgebrochen"], "statusDownloadAborted"],
  [["Keine Datei ausgewählt"], "statusNoFileSelected"],
  [["Zugriff verweigert"], "statusAccessDenied"],
];

// The backend puts this before a server's own words (a rate limit's
// message), so that they never read as one of the program's results.
const SERVER_MESSAGE_LEAD = "Meldung des Servers: ";

// Maps one of the backend's German result texts to the text to show in the
// current language; a server's words are shown behind the lead-in of the
// current language; other unknown texts are shown as they are.
function localizeResultText(text) {
  if (!text) return "";
  text = String(text);
  if (text.startsWith("Erfolg!")) {
    let m = UPLOAD_SUCCESS.exec(text);
    if (m) return fillTemplate(translate("statusUploadSuccess"), { file: m[1] });
    m = DOWNLOAD_SUCCESS.exec(text);
    if (m) return fillTemplate(translate("statusDownloadSuccess"), { file: m[1], size: m[2] });
  }
  for (const [needles, key] of RESULT_ROWS) {
    if (needles.some((needle) => text.includes(needle))) return translate(key);
  }
  if (text.startsWith(SERVER_MESSAGE_LEAD)) {
    return fillTemplate(translate("statusServerMessage"), { message: text.slice(SERVER_MESSAGE_LEAD.length) });
  }
  return text;
}

// ---- action button ----

async function onAction() {
  const code = el.passphrase.value.trim();
  if (code === "") {
    setErrorStatus(translate("enterCodeWarning"));
    return;
  }
  if (code.length < MIN_CODE_LENGTH) {
    setErrorStatus(translate("minCodeWarning"));
    return;
  }
  if (transferBusy) return;

  transferBusy = true;
  cancelRequested = false;
  el.actionBtn.disabled = true;
  el.cancelBtn.disabled = true;
  try {
    if (currentMode === "upload") await runUpload(code);
    else await runDownload(code);
  } catch (err) {
    console.warn("Vorgang fehlgeschlagen:", err);
  } finally {
    transferBusy = false;
    cancelRequested = false;
    el.actionBtn.disabled = false;
    el.cancelBtn.disabled = false;
  }
}

// A transfer call that the bridge refuses ends like a failed transfer: the
// page leaves the transfer view and shows the error text.
async function transferResult(operation, ...args) {
  try {
    return asText(await backend(operation, ...args));
  } catch (err) {
    console.warn(`${operation} fehlgeschlagen:`, err);
    return asText(err && err.message ? err.message : err);
  }
}

async function runUpload(code) {
  let fileName = currentFileInfo ? currentFileInfo.name : lastPathComponent(selectedPath);
  if (!fileName) fileName = translate("defaultFileName");
  shareFileName = fileName;

  showTransferView("upload", translate("transferTitleUpload"), currentFileInfo);
  const result = await transferResult("UploadFile", selectedPath, code);

  if (!cancelRequested && result.startsWith("Erfolg")) {
    showSuccessView(code, fileName);
    return;
  }
  leaveTransferView();
  if (result !== "" && !cancelRequested) showResult(result);
}

function rejectionText(err) {
  if (err && typeof err === "object" && typeof err.message === "string" && err.message !== "") {
    return err.message;
  }
  if (err !== undefined && err !== null && String(err) !== "") return String(err);
  return translate("statusWrongCodeOrNotFound");
}

async function runDownload(code) {
  setStatus(translate("serverChecking"));
  let meta;
  try {
    meta = await backend("GetDownloadInfo", code);
  } catch (err) {
    setErrorStatus(localizeResultText(rejectionText(err)));
    return;
  }
  if (!meta || typeof meta !== "object" || !meta.filename) {
    setErrorStatus(translate("statusWrongCodeOrNotFound"));
    return;
  }

  currentFileInfo = fileInfoFromMetadata(meta);
  showItem(el.fileInfoBox, el.fileInfoIcon, el.fileInfoText, currentFileInfo);
  setStatus("");

  const savePath = asText(await backend("SelectSavePath", asText(meta.filename)));
  if (savePath === "") {
    setStatus(translate("statusSaveCanceled"));
    return;
  }

  showTransferView("download", translate("transferTitleDownload"), currentFileInfo);
  const result = await transferResult("DownloadFile", code, savePath);
  leaveTransferView();
  if (result !== "" && !cancelRequested) showResult(result);
}

async function onCancelTransfer() {
  if (cancelRequested) return;
  cancelRequested = true;
  el.btnCancelTransfer.disabled = true;
  setStatus(translate("cancelling"));
  try {
    await backend("CancelTransfer");
  } catch (err) {
    console.warn("CancelTransfer fehlgeschlagen:", err);
  }
  leaveTransferView();
  setStatus(translate("cancelled"));
}

// ---- success view ----

async function onCopyCode() {
  const code = el.successPassphrase.textContent;
  if (!code) return;
  try {
    await navigator.clipboard.writeText(code);
  } catch (err) {
    setErrorStatus(translate("clipboardError"));
    return;
  }
  const button = el.btnCopyPassphrase;
  button.textContent = translate("btnCopyPassphraseSuccess");
  button.style.background = "var(--status-success)";
  clearTimeout(copyFeedbackTimer);
  copyFeedbackTimer = setTimeout(() => {
    copyFeedbackTimer = null;
    button.textContent = translate("btnCopyPassphrase");
    button.style.removeProperty("background");
  }, COPY_FEEDBACK_MS);
}

// Percent-encodes the text's UTF-8 form as a URI component.
function mailtoAddress(subject, body) {
  return `mailto:?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

async function onSendEmail() {
  const code = el.successPassphrase.textContent.trim();
  const file = shareFileName || translate("defaultFileName");
  const subject = fillTemplate(translate("emailSubject"), { file });
  const body = fillTemplate(translate("emailBody"), { file, code });
  try {
    await backend("OpenEmail", subject, body);
  } catch (err) {
    console.warn("OpenEmail fehlgeschlagen:", err);
    try {
      await backend("OpenURL", mailtoAddress(subject, body));
    } catch (err2) {
      console.warn("OpenURL fehlgeschlagen:", err2);
    }
  }
}

function selectWholeCode() {
  const selection = window.getSelection();
  if (selection) selection.selectAllChildren(el.successPassphrase);
}

// ---- server and TLS badges ----

const SERVER_STATES = {
  checking: { classes: "server-badge", textKey: "serverChecking", tipKey: "tipServerChecking" },
  connected: { classes: "server-badge connected", textKey: "serverConnected", tipKey: "tipServerConnected" },
  disconnected: { classes: "server-badge disconnected", textKey: "serverDisconnected", tipKey: "tipServerDisconnected" },
};

function setServerState(name) {
  const state = SERVER_STATES[name];
  el.serverBadge.className = state.classes;
  el.serverBadgeText.setAttribute("data-i18n", state.textKey);
  el.serverBadgeText.textContent = translate(state.textKey);
  setTooltipKey(el.serverBadge, state.tipKey);
}

async function refreshServerBadge() {
  if (serverCheckRunning) return;
  serverCheckRunning = true;
  try {
    setServerState("checking");
    const info = await backend("CheckServerConnection");
    setServerState(info && info.connected === true ? "connected" : "disconnected");
    if (info && info.ssl === true) show(el.sslBadge, "inline-flex");
    else hide(el.sslBadge);
  } catch (err) {
    console.warn("Verbindungsprüfung zum Server fehlgeschlagen:", err);
    setServerState("disconnected");
  } finally {
    serverCheckRunning = false;
  }
}

// ---- version badge and update banner ----

async function loadVersionAndUpdates() {
  try {
    const version = await backend("GetAppVersion");
    if (typeof version === "string" && version !== "") el.versionBadge.textContent = version;
    const info = await backend("CheckForUpdates");
    if (info && typeof info === "object") {
      lastUpdateInfo = info;
      applyUpdateInfo();
    }
  } catch (err) {
    console.warn("Update-Prüfung fehlgeschlagen:", err);
  }
}

function applyUpdateInfo() {
  const info = lastUpdateInfo;
  if (!info) return;
  if (info.update_available === true) {
    const version = asText(info.latest_version);
    downloadPageUrl = asText(info.download_url) || PRODUCT_PAGE_URL;
    el.versionBadge.classList.add("outdated");
    el.versionBadge.removeAttribute("data-tooltip-key");
    el.versionBadge.setAttribute("data-tooltip", fillTemplate(translate("tipUpdateAvailableBadge"), { version }));
    el.updateBannerText.textContent = fillTemplate(translate("updateBannerText"), { version });
    show(el.updateBanner, "flex");
    el.btnUpdateDownload.textContent = translate("updateDownloadBtn");
  } else {
    el.versionBadge.classList.remove("outdated");
    el.versionBadge.setAttribute("data-tooltip", translate("tipAppVersionUpToDate"));
  }
}

function openAddress(address) {
  backend("OpenURL", address).catch((err) => console.warn("OpenURL fehlgeschlagen:", err));
}

// ---- tooltip bar ----

const tooltipBound = new WeakSet();

function showTooltipOf(element) {
  const text = element.getAttribute("data-tooltip");
  if (!text) return;
  el.tooltipText.textContent = text;
  el.tooltipText.classList.add("active");
}

function showRestingTooltip() {
  el.tooltipText.textContent = defaultTooltipText;
  el.tooltipText.classList.remove("active");
}

function bindTooltips() {
  for (const element of document.querySelectorAll("[data-tooltip]")) {
    if (tooltipBound.has(element)) continue;
    tooltipBound.add(element);
    element.addEventListener("mouseenter", () => showTooltipOf(element));
    element.addEventListener("focus", () => showTooltipOf(element));
    element.addEventListener("mouseleave", showRestingTooltip);
    element.addEventListener("blur", showRestingTooltip);
  }
}

// ---- modals ----

function openDisclaimer() {
  show(el.disclaimerModal, "flex");
}

function closeDisclaimer() {
  hide(el.disclaimerModal);
}

function openCloseConfirm() {
  show(el.closeConfirmModal, "flex");
  el.btnCloseConfirmQuit.disabled = false;
  el.btnCloseConfirmContinue.focus();
}

function closeCloseConfirm() {
  hide(el.closeConfirmModal);
}

async function onConfirmQuit() {
  const before = { cancelRequested, text: el.status.textContent, error: el.status.classList.contains("error") };
  el.btnCloseConfirmQuit.disabled = true;
  cancelRequested = true;
  setStatus(translate("cancelling"));
  try {
    await backend("ConfirmQuit");
  } catch (err) {
    console.warn("ConfirmQuit fehlgeschlagen:", err);
    el.btnCloseConfirmQuit.disabled = false;
    // Nothing was cancelled: the transfer runs on and reports its result.
    cancelRequested = before.cancelRequested;
    if (el.status.textContent === translate("cancelling")) setStatus(before.text, before.error);
  }
}

function onEscape(event) {
  if (event.key !== "Escape") return;
  if (isShown(el.closeConfirmModal)) closeCloseConfirm();
  else if (isShown(el.disclaimerModal)) closeDisclaimer();
}

// ---- language ----

function hasLanguage(code) {
  return Object.prototype.hasOwnProperty.call(translations, code);
}

function applyLanguage(language) {
  const code = hasLanguage(language) ? language : "de";
  currentLanguage = code;
  el.langSelect.value = code;
  document.documentElement.lang = code;

  defaultTooltipText = translate("defaultTooltip");
  if (!el.tooltipText.classList.contains("active")) el.tooltipText.textContent = defaultTooltipText;

  for (const element of document.querySelectorAll("[data-tooltip-key]")) {
    element.setAttribute("data-tooltip", translate(element.getAttribute("data-tooltip-key")));
  }
  for (const element of document.querySelectorAll("[data-i18n]")) {
    element.textContent = translate(element.getAttribute("data-i18n"));
  }
  for (const card of Object.values(PROGRESS_CARDS)) {
    const parts = cardParts(card);
    parts.title.textContent = translate(card.titleKey);
    setEta(parts.eta, parts.eta.dataset.eta || "");
  }

  el.disclaimerModalBody.innerHTML = translate("disclaimerHtml");
  el.passphrase.placeholder = translate("passPlaceholder");

  if (isShown(el.promptView)) {
    const upload = currentMode === "upload";
    el.promptText.textContent = translate(upload ? "promptUpload" : "promptDownload");
    el.actionBtn.textContent = translate(upload ? "actionBtnEncrypt" : "actionBtnDownload");
  }
  if (isShown(el.transferView)) {
    el.transferTitle.textContent = translate(currentMode === "upload" ? "transferTitleUpload" : "transferTitleDownload");
  }
  applyUpdateInfo();
}

function detectLanguage() {
  const setting = navigator.language || (navigator.languages && navigator.languages[0]) || "de";
  const code = String(setting).slice(0, 2).toLowerCase();
  applyLanguage(hasLanguage(code) ? code : "en");
}

// ---- start-up ----

function bindHandlers() {
  el.btnSelectFile.addEventListener("click", () => selectWithDialog("SelectFile", "dialogSelectFile"));
  el.btnSelectFolder.addEventListener("click", () => selectWithDialog("SelectFolder", "dialogSelectFolder"));

  el.dropzone.addEventListener("dragover", (event) => {
    event.preventDefault();
    el.dropzone.classList.add("dragover");
  });
  el.dropzone.addEventListener("dragleave", (event) => {
    if (event.relatedTarget && el.dropzone.contains(event.relatedTarget)) return;
    el.dropzone.classList.remove("dragover");
  });
  el.dropzone.addEventListener("drop", (event) => {
    event.preventDefault();
    el.dropzone.classList.remove("dragover");
    const files = event.dataTransfer && event.dataTransfer.files;
    const first = files && files.length > 0 ? files[0] : null;
    if (first && typeof first.path === "string" && first.path !== "") handleSelectedPath(first.path);
  });
  // Without these the web view would open a file dropped outside the drop
  // area in place of the page.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => event.preventDefault());

  subscribe("file-dropped", (paths) => onPathsDropped(paths));
  try {
    runtime.onFileDrop((x, y, paths) => onPathsDropped(paths), false);
  } catch (err) {
    console.warn("Registrierung des Datei-Drops fehlgeschlagen:", err);
  }
  subscribe("velmorin:file-drop", (x, y, paths) => onPathsDropped(paths));

  for (const [eventName, card] of Object.entries(PROGRESS_CARDS)) {
    subscribe(eventName, (payload) => onProgress(card, payload));
  }
  subscribe("confirm-close-transfer", () => openCloseConfirm());

  el.showDownloadBtn.addEventListener("click", () => {
    currentFileInfo = null;
    showPromptView("download", "", null);
  });
  el.cancelBtn.addEventListener("click", () => {
    resetToStart();
    setStatus(translate("aborted"));
  });
  el.passphrase.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      el.actionBtn.click();
    }
  });
  el.actionBtn.addEventListener("click", onAction);
  el.btnCancelTransfer.addEventListener("click", onCancelTransfer);

  el.successPassphrase.addEventListener("click", selectWholeCode);
  el.btnCopyPassphrase.addEventListener("click", onCopyCode);
  el.btnSendEmail.addEventListener("click", onSendEmail);
  el.btnDone.addEventListener("click", () => {
    resetToStart();
    setStatus("");
  });

  el.serverBadge.addEventListener("click", refreshServerBadge);
  el.versionBadge.addEventListener("click", () => openAddress(PRODUCT_PAGE_URL));
  el.btnUpdateDownload.addEventListener("click", () => openAddress(downloadPageUrl));
  el.btnUpdateDismiss.addEventListener("click", () => hide(el.updateBanner));

  el.btnDisclaimer.addEventListener("click", openDisclaimer);
  el.btnDisclaimerClose.addEventListener("click", closeDisclaimer);
  el.btnDisclaimerCloseBottom.addEventListener("click", closeDisclaimer);
  el.disclaimerModal.addEventListener("click", (event) => {
    if (event.target === el.disclaimerModal) closeDisclaimer();
  });

  el.btnCloseConfirmX.addEventListener("click", closeCloseConfirm);
  el.btnCloseConfirmContinue.addEventListener("click", closeCloseConfirm);
  el.closeConfirmModal.addEventListener("click", (event) => {
    if (event.target === el.closeConfirmModal) closeCloseConfirm();
  });
  el.btnCloseConfirmQuit.addEventListener("click", onConfirmQuit);

  document.addEventListener("keydown", onEscape);
  el.langSelect.addEventListener("change", () => applyLanguage(el.langSelect.value));
}

bindHandlers();
bindTooltips();
refreshServerBadge();
loadVersionAndUpdates();
detectLanguage();
