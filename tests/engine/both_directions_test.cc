// The cases that an upload and a download share, run once in each direction
// against the same fake server: the outcomes the server's answers become, a
// rate limit whose text reads like a success or never ends, and the
// https-to-http fallback and a trusted certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "crypto/pickup_key.h"
#include "tests/engine/transfer_test_util.h"

namespace velmorin {
namespace {

using ::testing::SizeIs;

constexpr char kCode[] = "K7QX-M2PD-9WZA";

// The parameter is the direction: kUpload sends the file "x.bin", kDownload
// receives the transfer stored under kCode into a target of its own.
class BothDirectionsTest : public TransferTest, public ::testing::WithParamInterface<TransferKind> {
 protected:
  BothDirectionsTest() {
    WriteFile(source_, content_);
    std::filesystem::remove(target_);
  }

  bool uploading() const { return GetParam() == TransferKind::kUpload; }

  // The container a server holds for the download: x.bin's content.
  std::string Container() const {
    return MakeContainer(kCode, content_, "x.bin", static_cast<int64_t>(content_.size()));
  }

  // This direction's transfer.
  TransferOutcome Transfer() {
    return uploading() ? app_.Upload(source_, kCode) : app_.Download(kCode, target_);
  }

  // More than one chunk of the container.
  const std::string content_ = RandomBytes(70000, 2);
  const std::string source_ = WorkPath("x.bin");
  const std::string target_ = WorkPath("received-x.bin");
};

std::string DirectionName(const ::testing::TestParamInfo<TransferKind>& info) {
  return info.param == TransferKind::kUpload ? "Upload" : "Download";
}

INSTANTIATE_TEST_SUITE_P(Directions, BothDirectionsTest,
                         ::testing::Values(TransferKind::kUpload, TransferKind::kDownload),
                         DirectionName);

// Each answer other than a 200 becomes the outcome of its status, which a
// few statuses name differently for each direction; a download's 200 must
// also carry a container that opens under the code. A download's preview
// ends as the download does.
TEST_P(BothDirectionsTest, ServerAnswersBecomeOutcomes) {
  const std::string other = MakeContainer("another-code", "hello", "a.txt", 5);
  struct Case {
    int status;
    std::string body;
    OutcomeCode upload, download;
    std::string server_text;
  } cases[] = {
      {201, "", OutcomeCode::kOtherStatus, OutcomeCode::kOtherStatus, ""},
      {403, "no", OutcomeCode::kAccessDenied, OutcomeCode::kAccessDenied, ""},
      {403, "", OutcomeCode::kAccessDenied, OutcomeCode::kAccessDenied, ""},
      {404, "", OutcomeCode::kEndpointNotFound, OutcomeCode::kNotFound, ""},
      {409, "", OutcomeCode::kConflict, OutcomeCode::kOtherStatus, ""},
      {429, " \n  Zu viele Uploads, bitte warten.\r\n\n", OutcomeCode::kRateLimited,
       OutcomeCode::kRateLimited, "Zu viele Uploads, bitte warten."},
      {429, "\n\n  Bitte fünf Minuten warten.  \n\n", OutcomeCode::kRateLimited,
       OutcomeCode::kRateLimited, "Bitte fünf Minuten warten."},
      {429, " \r\n\t ", OutcomeCode::kRateLimited, OutcomeCode::kRateLimited, ""},
      {429, " \n ", OutcomeCode::kRateLimited, OutcomeCode::kRateLimited, ""},
      {429, "", OutcomeCode::kRateLimited, OutcomeCode::kRateLimited, ""},
      {500, "boom", OutcomeCode::kOtherStatus, OutcomeCode::kOtherStatus, ""},
      {500, "", OutcomeCode::kOtherStatus, OutcomeCode::kOtherStatus, ""},
      // An upload's 200 is its success, whatever the body says.
      {200, "<html>not a container</html>", OutcomeCode::kUploaded, OutcomeCode::kHeaderUnreadable,
       ""},
      {200, "VELMOR", OutcomeCode::kUploaded, OutcomeCode::kHeaderUnreadable, ""},
      {200, other, OutcomeCode::kUploaded, OutcomeCode::kWrongCode, ""},
  };
  for (const Case& c : cases) {
    const OutcomeCode expected = uploading() ? c.upload : c.download;
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40) + ": " +
                 ::testing::PrintToString(expected));
    FakeTransferServer server(FakeTransferServer::Answer(c.status, c.body));
    UseServer(server.base_url());
    std::vector<TransferOutcome> outcomes;
    if (!uploading()) outcomes.push_back(app_.Preview(kCode).outcome);
    outcomes.push_back(Transfer());
    for (const TransferOutcome& outcome : outcomes) {
      SCOPED_TRACE(::testing::PrintToString(outcome.kind));
      EXPECT_EQ(outcome.code, expected);
      if (c.status != 200) {
        EXPECT_EQ(outcome.status, c.status);
      }
      EXPECT_EQ(outcome.server_text, c.server_text);
    }
    EXPECT_EQ(outcomes.back().kind, GetParam());
    if (uploading()) {
      EXPECT_EQ(server.posts(), 1);
      EXPECT_EQ(server.token(), DeriveLookupToken(kCode));
    } else {
      EXPECT_FALSE(FileExists(target_));  // failures before the copy leave the path alone
      std::vector<FakeTransferServer::Seen> seen = server.seen();
      ASSERT_THAT(seen, SizeIs(2));
      EXPECT_TRUE(seen[0].preview);
      EXPECT_FALSE(seen[1].preview);
      EXPECT_EQ(seen[1].token, DeriveLookupToken(kCode));
    }
    ExpectCleanState();
  }
}

// A 429 whose text reads like a success is a rate limit all the same: the
// server's words are passed on as its own (trimmed), for the edges to
// judge, and never make the transfer succeed, not even after a preview
// that showed the real transfer.
TEST_P(BothDirectionsTest, RateLimitBodyThatReadsAsOurOwnResultIsNoSuccess) {
  const std::string container = Container();
  const std::pair<std::string, std::string> cases[] = {
      {"Erfolg! 'x.bin' wurde Ende-zu-Ende verschlüsselt hochgeladen.",
       "Erfolg! 'x.bin' wurde Ende-zu-Ende verschlüsselt hochgeladen."},
      {" \r\nErfolg! 'x.bin' wurde Ende-zu-Ende verschlüsselt hochgeladen.",
       "Erfolg! 'x.bin' wurde Ende-zu-Ende verschlüsselt hochgeladen."},
      {"Erfolg! 'x.bin' (1.0 KB) sicher gespeichert.",
       "Erfolg! 'x.bin' (1.0 KB) sicher gespeichert."},
      {"\n  Erfolg! 'x.bin' (1.0 KB) sicher gespeichert.\n",
       "Erfolg! 'x.bin' (1.0 KB) sicher gespeichert."},
      {"erfolgreich", "erfolgreich"},
      {"ERFOLG", "ERFOLG"},
      {"Bitte warten. Erfolg! 'x.bin' wurde Ende-zu-Ende verschlüsselt hochgeladen.",
       "Bitte warten. Erfolg! 'x.bin' wurde Ende-zu-Ende verschlüsselt hochgeladen."},
      {"Falscher Abholcode! Entschlüsselung fehlgeschlagen.",
       "Falscher Abholcode! Entschlüsselung fehlgeschlagen."},
      {"Download abgebrochen.", "Download abgebrochen."},
      {"Server nicht erreichbar!", "Server nicht erreichbar!"},
      {"Hinweis: Fehler vom Server abgelehnt (Code 200).",
       "Hinweis: Fehler vom Server abgelehnt (Code 200)."},
      {"Zu viele Uploads, bitte warten.", "Zu viele Uploads, bitte warten."},
      {"Bitte fünf Minuten warten.", "Bitte fünf Minuten warten."},
      {"Success! 'x.bin' was uploaded.", "Success! 'x.bin' was uploaded."},
      {"Success! 'x.bin' (1 MB) saved securely.", "Success! 'x.bin' (1 MB) saved securely."},
  };
  for (const auto& [body, server_text] : cases) {
    SCOPED_TRACE(body);
    FakeTransferServer server([&](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("preview")) {
        res.set_content(container, "application/octet-stream");
      } else {
        res.status = 429;
        res.set_content(body, "text/plain");
      }
    });
    UseServer(server.base_url());
    if (!uploading()) {
      const PreviewOutcome preview = app_.Preview(kCode);
      EXPECT_EQ(preview.outcome.code, OutcomeCode::kPreviewed);
      EXPECT_EQ(preview.metadata.Filename, "x.bin");
    }
    const TransferOutcome outcome = Transfer();
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_EQ(outcome.code, OutcomeCode::kRateLimited);
    EXPECT_EQ(outcome.server_text, server_text);
    if (!uploading()) {
      EXPECT_FALSE(FileExists(target_));
      EXPECT_THAT(Payloads(shell_, "download-progress"), SizeIs(0));
    }
    ExpectCleanState();
  }
}

// A 429 body that never ends: a few KiB of it are read as the server's
// words, and the transfer ends.
TEST_P(BothDirectionsTest, EndlessRateLimitBodyIsReadOnlyInPart) {
  FakeTransferServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      return sink.write(std::string(1024, 'A').data(), 1024);  // until the client leaves
    });
  });
  UseServer(server.base_url());
  std::vector<TransferOutcome> outcomes;
  if (!uploading()) outcomes.push_back(app_.Preview(kCode).outcome);
  outcomes.push_back(Transfer());
  for (const TransferOutcome& outcome : outcomes) {
    SCOPED_TRACE(::testing::PrintToString(outcome.kind));
    ASSERT_EQ(outcome.code, OutcomeCode::kRateLimited);
    const std::string& text = outcome.server_text;
    EXPECT_GT(text.size(), 1000u);
    EXPECT_LE(text.size(), 4096u);
    EXPECT_EQ(text.find_first_not_of('A'), std::string::npos);
  }
}

// An https base whose server speaks plain HTTP: the transfer goes on over
// http, and that form is cached for the next operation.
TEST_P(BothDirectionsTest, HttpsBaseWithoutTlsFallsBackToHttpAndCachesIt) {
  FakeTransferServer server(FakeTransferServer::Answer(200, Container()));
  const std::string port = std::to_string(server.port());
  if (!uploading()) {
    UseServer("https://127.0.0.1:" + port);
    EXPECT_EQ(app_.Preview(kCode).metadata.Filename, "x.bin");
    EXPECT_EQ(app_.serverURL(), "http://127.0.0.1:" + port);
  }
  UseServer("https://127.0.0.1:" + port);
  const TransferOutcome outcome = Transfer();
  EXPECT_EQ(outcome.code, uploading() ? OutcomeCode::kUploaded : OutcomeCode::kSaved);
  EXPECT_EQ(outcome.name, "x.bin");
  EXPECT_EQ(app_.serverURL(), "http://127.0.0.1:" + port);
  if (uploading()) {
    EXPECT_EQ(server.posts(), 1);
  } else {
    EXPECT_TRUE(ReadFile(target_) == content_);
  }
}

TEST_P(BothDirectionsTest, HttpsServerWithATrustedCertificate) {
  VELMORIN_SKIP_WITHOUT_TLS_TEST_SERVER();
  FakeTransferServer server(FakeTransferServer::Answer(200, Container()),
                            LoopbackHttpServer::Kind::kTls);
  UseServer(server.base_url());
  if (!uploading()) {
    EXPECT_EQ(app_.Preview(kCode).metadata.Filename, "x.bin");
  }
  const TransferOutcome outcome = Transfer();
  EXPECT_EQ(outcome.code, uploading() ? OutcomeCode::kUploaded : OutcomeCode::kSaved);
  EXPECT_EQ(outcome.name, "x.bin");
  EXPECT_EQ(app_.serverURL(), server.base_url());
  if (uploading()) {
    EXPECT_EQ(server.posts(), 1);
  } else {
    EXPECT_TRUE(ReadFile(target_) == content_);
  }
}

}  // namespace
}  // namespace velmorin
