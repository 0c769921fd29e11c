// The bridge between the page and the App: wire format, refusals, results,
// and calls running concurrently on workers of their own.
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bindings.h"
#include "engine/app.h"
#include "tests/support/fake_shell.h"

namespace velmorin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Collects replies from worker threads.
class Replies {
 public:
  // One reply as the sink received it, with the thread that delivered it, so a test can tell which
  // worker answered a call.
  struct Reply {
    bool ok;
    std::string json;
    std::thread::id thread;
  };

  // The callback captures this, so a Replies object must outlive every bridge that may still reply
  // through it; the fixture and the lifetime tests destroy the bridge first.
  Bridge::Reply Sink() {
    return [this](int64_t id, bool ok, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      replies_[id].push_back({ok, text, std::this_thread::get_id()});
      changed_.notify_all();
    };
  }

  // Waits for the reply to `id`; fails the test after a time-out.
  Reply Await(int64_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked under the lock before any waiting, so a reply that arrived earlier
    // counts; after five seconds the test fails and gets an empty reply instead of hanging.
    if (!changed_.wait_for(lock, 5s, [&] { return replies_.count(id) > 0; })) {
      ADD_FAILURE() << "no reply to call " << id;
      return {false, "", {}};
    }
    // Only the first reply is returned; any further ones stay in the vector, where All() can count
    // them.
    return replies_[id].front();
  }

  bool Has(int64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.count(id) > 0;
  }

  // Every reply so far, by id.
  std::map<int64_t, std::vector<Reply>> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so the caller can inspect it while workers keep
    // appending.
    return replies_;
  }

 private:
  // Mutable so that the const Has and All can still lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int64_t, std::vector<Reply>> replies_;
};

// Builds one wire message; for example Call(1, "GetAppVersion", []) dumps
// {"id":1,"method":"GetAppVersion","params":[]}.
std::string Call(int64_t id, const std::string& method, const json& params) {
  return json{{"id", id}, {"method", method}, {"params", params}}.dump();
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The before-close hook asks the App, and startup hands the shell to the App before any call
    // reaches the bridge.
    shell_.SetBeforeCloseHook([this] { return app_.beforeClose(); });
    app_.startup(&shell_);
  }

  // Sends one call and waits for its reply.
  Replies::Reply Roundtrip(const std::string& method, const json& params) {
    // Each roundtrip takes a fresh id, so a reply to an earlier call can never satisfy a later
    // Await.
    const int64_t id = next_id_++;
    bridge_.Handle(Call(id, method, params), replies_.Sink());
    return replies_.Await(id);
  }

  FakeShell shell_;
  App app_;
  Replies replies_;
  Bridge bridge_{app_};  // declared last: destroyed (and joined) first
  int64_t next_id_ = 1;
};

TEST_F(BridgeTest, ExposesExactlyThePageOperations) {
  // The vectors compare element by element, so the bridge has to report the names in exactly this
  // alphabetical order.
  EXPECT_EQ(bridge_.Methods(),
            (std::vector<std::string>{"CancelTransfer", "CheckForUpdates", "CheckServerConnection",
                                      "ConfirmQuit", "DownloadFile", "GetAdURL", "GetAppVersion",
                                      "GetDownloadInfo", "GetPathInfo", "IsTransferActive",
                                      "OpenEmail", "OpenURL", "SelectFile", "SelectFolder",
                                      "SelectSavePath", "UploadFile"}));
  // The hooks and the registry's internal operations are out of reach.
  for (const char* hidden : {"startup", "beforeClose", "setCancelFunc", "clearCancelFunc",
                             "emitEvent", "serverURL", "getServerURL"}) {
    SCOPED_TRACE(hidden);
    // An empty argument array is sent, so the refusal can only come from the name lookup and not
    // from argument checks.
    Replies::Reply r = Roundtrip(hidden, json::array());
    EXPECT_FALSE(r.ok);
    // A refusal carries its text as a JSON string, which is why the reply is parsed before it is
    // compared.
    EXPECT_EQ(json::parse(r.json), std::string("unknown operation: ") + hidden);
  }
}

TEST_F(BridgeTest, ResultsAreEncodedAsThePageExpects) {
  struct Case {
    const char* method;
    json params;
    const char* want;
  };
  // Each want is compared as exact text, so key order and spacing in encoded records matter;
  // GetPathInfo("") answers the name "." with is_dir false.
  const Case cases[] = {
      {"GetAppVersion", json::array(), R"("v3.1.0")"},
      {"GetAdURL", json::array(), R"("")"},
      {"GetPathInfo", json::array({""}), R"({"name":".","size_str":"","is_dir":false})"},
      {"GetPathInfo", json::array({"/"}), R"({"name":"/","size_str":"","is_dir":true})"},
      {"IsTransferActive", json::array(), "false"},
      {"CancelTransfer", json::array(), "false"},
      {"OpenURL", json::array({"https://example.org"}), "null"},
      {"OpenEmail", json::array({"a b", "c"}), "null"},
      {"SelectFile", json::array({""}), R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Replies::Reply r = Roundtrip(c.method, c.params);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, c.want);
  }
  // OpenEmail builds a mailto with the space in the subject written as %20 and the body after
  // &body=.
  EXPECT_EQ(shell_.opened_uris(),
            (std::vector<std::string>{"https://example.org", "mailto:?subject=a%20b&body=c"}));
}

// The transfer operations under the page's names answer the page's texts,
// a preview's refusal as the rejection's text.
TEST(BindingsTest, TransferOperationsAreBoundUnderThePageNames) {
  App app;
  // The table is used without a Bridge, so each handler runs synchronously on the test's thread.
  BindingTable table = MakeBindings();
  for (const char* name : {"UploadFile", "GetDownloadInfo", "DownloadFile", "CheckServerConnection",
                           "CheckForUpdates"}) {
    EXPECT_EQ(table.count(name), 1u) << name;
  }
  // A code of spaces counts as no code; the preview's refusal is a rejection (ok false) whose JSON
  // is the refusal's text as a string.
  bridge::Outcome refused = table.at("GetDownloadInfo")(app, nlohmann::json::parse(R"(["  "])"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, "\"Keinen Abholcode eingegeben!\"");
  // A missing path is not a rejection: UploadFile resolves ok, and the outcome's text is its
  // result.
  bridge::Outcome text = table.at("UploadFile")(app, nlohmann::json::parse(R"(["", "x"])"));
  EXPECT_TRUE(text.ok);
  EXPECT_EQ(nlohmann::json::parse(text.json), "Keine Datei ausgewählt!");
  // Three characters fall short of the six-character minimum, so the download answers that text
  // without reaching the server.
  bridge::Outcome download =
      table.at("DownloadFile")(app, nlohmann::json::parse(R"(["abc", "/tmp/x"])"));
  EXPECT_EQ(nlohmann::json::parse(download.json),
            "Der Abholcode muss aus mindestens 6 Zeichen bestehen!");
}

TEST_F(BridgeTest, WrongArityOrTypeIsRefusedAndTheOperationDoesNotRun) {
  // An installed cancel function makes a transfer active; it must still be active at the end,
  // which shows that the refused CancelTransfer never ran.
  app_.setCancelFunc([] {});
  struct Case {
    const char* method;
    json params;
    const char* error;
  };
  const Case cases[] = {
      {"GetPathInfo", json::array({"/a", "/b"}), "GetPathInfo: expected 1 argument, got 2"},
      {"OpenURL", json::array(), "OpenURL: expected 1 argument, got 0"},
      {"OpenURL", json::array({42}), "OpenURL: argument 1 must be a string, got number"},
      {"OpenEmail", json::array({"s", nullptr}),
       "OpenEmail: argument 2 must be a string, got null"},
      {"SelectFile", json::array({true}), "SelectFile: argument 1 must be a string, got boolean"},
      {"SelectSavePath", json::array({json::object()}),
       "SelectSavePath: argument 1 must be a string, got object"},
      {"CancelTransfer", json::array({1}), "CancelTransfer: expected 0 arguments, got 1"},
      {"ConfirmQuit", json::array({"yes"}), "ConfirmQuit: expected 0 arguments, got 1"},
      {"ConfirmQuit", "yes", "ConfirmQuit: arguments must be a JSON array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Replies::Reply r = Roundtrip(c.method, c.params);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.json), c.error);
  }
  // None of them ran.
  EXPECT_TRUE(shell_.opened_uris().empty());
  EXPECT_TRUE(shell_.dialogs().empty());
  EXPECT_TRUE(app_.IsTransferActive());
  EXPECT_EQ(shell_.quit_calls(), 0);
}

TEST_F(BridgeTest, MalformedMessagesAreDroppedAndAMissingParamsMeansNoArguments) {
  // None of these carries a usable integer id (not JSON, not an object, id missing, id a string,
  // id fractional), so no reply can be addressed and each is dropped without a reply.
  const std::string dropped[] = {
      "not json",
      "[1, 2]",
      R"({"method": "GetAppVersion", "params": []})",
      R"({"id": "7", "method": "GetAppVersion", "params": []})",
      R"({"id": 1.5, "method": "GetAppVersion", "params": []})",
  };
  for (const std::string& m : dropped) bridge_.Handle(m, replies_.Sink());
  // A missing params counts as an empty argument list, so GetAppVersion succeeds.
  bridge_.Handle(R"({"id": 99, "method": "GetAppVersion"})", replies_.Sink());
  // This call has an id but no method, so it is answered with a rejection rather than dropped.
  bridge_.Handle(R"({"id": 100, "params": []})", replies_.Sink());
  EXPECT_EQ(replies_.Await(99).json, R"("v3.1.0")");
  EXPECT_EQ(json::parse(replies_.Await(100).json), "call without an operation name");
  // Only ids 99 and 100 got replies, which shows the five malformed messages produced none.
  EXPECT_EQ(replies_.All().size(), 2u);
}

TEST_F(BridgeTest, CallsRunConcurrentlyOnWorkersOfTheirOwn) {
  // The cancel function belongs to a child of the App's root context, so a CancelTransfer shows up
  // through IsCancelled.
  CancelContextPtr transfer = CancelContext::ChildOf(app_.rootContext());
  app_.setCancelFunc(transfer->CancelFunc());
  // Held dialogs block until ReleaseDialogs; waiting for one dialog makes sure call 1 is inside it
  // before call 2 is sent.
  shell_.HoldDialogs();
  shell_.QueueDialogAnswer("/home/u/x.bin");
  bridge_.Handle(Call(1, "SelectFile", json::array({"t"})), replies_.Sink());
  ASSERT_TRUE(shell_.WaitForDialogs(1));

  // While the dialog call blocks, a cancel goes through.
  bridge_.Handle(Call(2, "CancelTransfer", json::array()), replies_.Sink());
  Replies::Reply cancel = replies_.Await(2);
  EXPECT_EQ(cancel.json, "true");
  EXPECT_TRUE(transfer->IsCancelled());
  // Call 1 is still blocked, so the cancel must have been answered by another worker.
  EXPECT_FALSE(replies_.Has(1));

  shell_.ReleaseDialogs();
  Replies::Reply dialog = replies_.Await(1);
  EXPECT_EQ(dialog.json, R"("/home/u/x.bin")");
  // Different thread ids show that each call ran on a worker of its own and neither ran on the
  // caller's thread.
  EXPECT_NE(dialog.thread, cancel.thread);
  EXPECT_NE(dialog.thread, std::this_thread::get_id());
}

TEST_F(BridgeTest, AnExceptionInAnOperationRejectsTheCallOnly) {
  // The next dialog throws; the bridge turns the exception into a rejection naming the operation,
  // and the following roundtrip shows it keeps serving.
  shell_.QueueDialogThrow();
  Replies::Reply r = Roundtrip("SelectFolder", json::array({""}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json), "internal error in SelectFolder");
  EXPECT_EQ(Roundtrip("GetAppVersion", json::array()).json, R"("v3.1.0")");
}

TEST_F(BridgeTest, ConfirmQuitFromThePageEndsTheRun) {
  // The cancel function is set so that the end of the test can show quitting cleared it.
  app_.setCancelFunc([] {});
  Replies::Reply r = Roundtrip("ConfirmQuit", json::array());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  EXPECT_TRUE(shell_.run_ended());
  EXPECT_FALSE(app_.IsTransferActive());
}

TEST(BridgeLifetimeTest, DestructorWaitsForRunningCalls) {
  FakeShell shell;
  App app;
  app.startup(&shell);
  Replies replies;
  shell.HoldDialogs();
  // Declared outside the scope so that it can be joined after the bridge's destructor has
  // returned.
  std::thread releaser;
  {
    Bridge bridge(app);
    bridge.Handle(Call(1, "SelectFile", json::array({""})), replies.Sink());
    ASSERT_TRUE(shell.WaitForDialogs(1));
    // The release comes about 50 ms later from another thread, so the destructor running on this
    // thread has to wait for the held call.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      shell.ReleaseDialogs();
    });
  }  // blocks until the call has replied
  // The reply is already present right after the scope, so the destructor did not return before
  // the call replied.
  EXPECT_TRUE(replies.Has(1));
  releaser.join();
}

TEST(BridgeLifetimeTest, ManyCallsEachReplyExactlyOnce) {
  FakeShell shell;
  App app;
  app.startup(&shell);
  Replies replies;
  constexpr int kCalls = 200;
  {
    Bridge bridge(app);
    std::vector<std::thread> senders;
    // Two senders split the ids by parity, so each id from 0 to 199 is sent exactly once while
    // both send concurrently.
    for (int s = 0; s < 2; ++s) {
      senders.emplace_back([&, s] {
        for (int i = s; i < kCalls; i += 2) {
          // Ids divisible by 3 ask for the version and the others ask IsTransferActive; for
          // example id 6 expects "v3.1.0" and id 7 expects false.
          bridge.Handle(Call(i, i % 3 ? "IsTransferActive" : "GetAppVersion", json::array()),
                        replies.Sink());
        }
      });
    }
    for (std::thread& t : senders) t.join();
  }
  std::map<int64_t, std::vector<Replies::Reply>> all = replies.All();
  // The bridge was destroyed at the end of the scope, so all 200 calls must have replied by then.
  ASSERT_EQ(all.size(), static_cast<size_t>(kCalls));
  for (const auto& [id, list] : all) {
    SCOPED_TRACE(id);
    // Exactly one reply per id means no call was lost or answered twice.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].json, id % 3 ? "false" : R"("v3.1.0")");
  }
}

}  // namespace
}  // namespace velmorin
