// ---- catalogue begin ----
// Placeholder: the full ten-language catalogue replaces this block.
const translations = {
  de: {
    defaultTooltip: "Bewege den Mauszeiger über ein Element für Details.",
    etaPrefix: "Restzeit: ",
    etaDone: "Fertig",
    defaultFileName: "Datei",
    enterCodeWarning: "Bitte Abholcode eingeben!",
    minCodeWarning: "Der Abholcode muss aus mindestens 6 Zeichen bestehen!",
    serverChecking: "Serverprüfung...",
    serverConnected: "Server online",
    serverDisconnected: "Server offline",
  },
  en: {
    defaultTooltip: "Hover over an element for details.",
    etaPrefix: "Time left: ",
    etaDone: "Done",
    defaultFileName: "File",
    enterCodeWarning: "Please enter a pickup code!",
    minCodeWarning: "The pickup code must be at least 6 characters long!",
    serverChecking: "Checking server...",
    serverConnected: "Server online",
    serverDisconnected: "Server offline",
  },
};
// ---- catalogue end ----
