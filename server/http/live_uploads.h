// LiveUploads: uploads that can be read while they are still arriving.
//
// Once an upload's file begins and its token is known, the upload is
// registered here with a descriptor that reads its data file. A preview or a
// consuming download of that token then follows the bytes as they are
// written, instead of answering 404 until the upload is committed. One
// consuming reader at a time: a second one is refused as if the token were
// unknown. Readers reach the end once the upload's form is complete, before
// its commit (a client may close as soon as it has the container's last
// byte). When the upload commits while a consuming reader is attached, the
// stored transfer is claimed for that reader in the same step, so no other
// download can take it in between; when that reader has already delivered
// every byte, the transfer is consumed at the commit.
//
// A download of a token that is not (yet) known may wait a short, bounded
// time for an upload of it to begin (see WaitForBegin): a receiver that
// types the code the moment it is shown can be ahead of the sender's first
// bytes.
//
// Thread-safety: every method may be called from any thread. Wake-up
// callbacks are called without any lock held, from the thread that changed
// the state or from the registry's timer thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file_stream.h"
#include "base/status.h"
#include "server/store/transfer_store.h"

namespace velmorin::server {

class LiveUploads;

// One upload being received, as its readers see it.
class LiveUpload {
 public:
  // kComplete: every byte has arrived, the commit runs.
  enum class State { kRunning, kComplete, kCommitted, kFailed };

  LiveUpload(std::string token, UniqueFd reader);
  ~LiveUpload();
  LiveUpload(const LiveUpload&) = delete;
  LiveUpload& operator=(const LiveUpload&) = delete;

  // What a reader at `pos` may do now.
  struct View {
    State state = State::kRunning;
    int64_t size = 0;  // bytes written so far (final once complete)
  };
  View Look() const;
  // Reads up to `max` bytes at `pos` (< size); -1 on failure.
  ssize_t ReadAt(uint64_t pos, char* buf, size_t max) const;
  // Calls `wake` once the upload has more than `pos` bytes or has ended;
  // false (and no call) when that is already so, or the registry stopped.
  bool WaitBeyond(int64_t pos, std::function<void()> wake);

  // The consuming reader has ended. `delivered`: its client acknowledged
  // every byte of the complete upload; the transfer is then consumed, now
  // when committed already, else at the commit. Otherwise the claim taken
  // for it (if any) is let go of and the transfer stays.
  Status EndConsumer(bool delivered);

  // Writer side.
  void Grew(int64_t size);
  // Every byte has arrived; the commit follows.
  void Complete();
  // The upload was committed under its token in `store`. An error when a
  // transfer delivered already could not be consumed.
  Status Committed(TransferStore& store);
  void Failed();

  const std::string& token() const { return token_; }

 private:
  friend class LiveUploads;
  // Changes the state and wakes every reader.
  void Change(State state);
  std::vector<std::function<void()>> TakeWaiters();

  const std::string token_;
  const UniqueFd reader_;
  mutable std::mutex mutex_;
  State state_ = State::kRunning;
  int64_t size_ = 0;
  bool consumer_ = false;
  bool delivered_ = false;  // the consuming reader's client has every byte
  bool stopped_ = false;
  std::unique_ptr<ClaimedTransfer> claim_;
  std::vector<std::pair<int64_t, std::function<void()>>> waiters_;
  LiveUploads* registry_ = nullptr;
};

class LiveUploads {
 public:
  LiveUploads();
  ~LiveUploads();
  LiveUploads(const LiveUploads&) = delete;
  LiveUploads& operator=(const LiveUploads&) = delete;

  // Registers the upload of `token` read through `reader`; null when another
  // upload of the token is live already or `reader` is not valid (the upload
  // then goes on, readable only once committed).
  std::shared_ptr<LiveUpload> Begin(const std::string& token, UniqueFd reader);

  // The live upload of `token`, null when none runs. With `consume`, the
  // caller becomes its consuming reader; NotFound when it has one already.
  Result<std::shared_ptr<LiveUpload>> Attach(const std::string& token, bool consume);

  // Calls `wake` once an upload of `token` begins, or after `limit`. False
  // (and no call) when one runs already or the registry stopped.
  bool WaitForBegin(const std::string& token, std::chrono::milliseconds limit,
                    std::function<void()> wake);

  // Ends every live upload for its readers and wakes every waiter; nothing
  // waits afterwards. Call before the connections' library stops.
  void Stop();

 private:
  friend class LiveUpload;
  void Forget(const LiveUpload& upload);
  void RunTimer();

  struct BeginWaiter {
    std::string token;
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> wake;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::map<std::string, std::shared_ptr<LiveUpload>> running_;
  std::vector<BeginWaiter> begin_waiters_;
  std::thread timer_;
};

}  // namespace velmorin::server
