/*
 * Streams one object into the store in parts of part_size_ bytes, filling buffer_ while the
 * previous part is sent from in_flight_ on part_thread_. Write fills the buffer and calls SendPart
 * when it is full. SendPart joins the last thread, starts the multipart upload on first use and
 * reserves an etags_ slot that the thread fills. Complete uses a single PUT when no upload was
 * started, and otherwise sends the tail and posts the part list. The first error sticks in
 * status_; WaitForPart folds part_status_ into it after joining.
 */
#include "server/store/s3_multipart_upload.h"

#include <algorithm>
#include <utility>

#include "server/store/s3_calls.h"

namespace velmorin::server {

using s3_calls::Bytes;
using s3_calls::kCleanupBudget;
using s3_calls::kCommitBudget;
using s3_calls::kPartBudget;
using s3_calls::kRequestBudget;
using s3_calls::Ok;
using s3_calls::Small;
using s3_calls::ToInt;

S3MultipartUpload::S3MultipartUpload(S3Client& client, std::string key, int64_t part_size)
    : client_(client), key_(std::move(key)), part_size_(static_cast<size_t>(part_size)) {
  // Reserved so that filling a part never reallocates; SendPart reserves again after the swap
  // gives this memory to in_flight_.
  buffer_.reserve(part_size_);
}

S3MultipartUpload::S3MultipartUpload(S3Client& client, std::string key, int64_t part_size,
                                     std::string upload_id, std::vector<std::string> etags,
                                     int64_t stored_size)
    : S3MultipartUpload(client, std::move(key), part_size) {
  upload_id_ = std::move(upload_id);
  etags_ = std::move(etags);
  // size_ starts at the stored bytes and part numbers follow etags_.size(), so the next part is
  // numbered after the held ones.
  size_ = stored_size;
}

// Joining keeps the part thread from outliving the members it reads; no abort is sent.
S3MultipartUpload::~S3MultipartUpload() { WaitForPart(); }

Status S3MultipartUpload::Write(std::span<const uint8_t> data) {
  // Counted even when refused, so that the caller's reservation of them
  // is given back in full.
  size_ += static_cast<int64_t>(data.size());
  if (!status_.ok()) return status_;
  while (!data.empty()) {
    // Takes only what fits the current part: with a 5 MiB part and 3 MiB buffered, a 4 MiB write
    // adds 2 MiB, sends the part, then buffers the other 2 MiB.
    size_t n = std::min(data.size(), part_size_ - buffer_.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    data = data.subspan(n);
    if (buffer_.size() == part_size_) RETURN_IF_ERROR(SendPart(/*wait=*/false));
  }
  return Status::Ok();
}

Status S3MultipartUpload::Settle() {
  WaitForPart();
  return status_;
}

Status S3MultipartUpload::Complete() {
  if (!status_.ok()) return status_;
  // No upload id means no part was started, so the object is at most one part and goes up whole
  // from buffer_.
  if (upload_id_.empty()) {
    S3Request put;
    put.method = "PUT";
    put.key = key_;
    put.body = buffer_;
    put.retry_for = kPartBudget;
    ASSIGN_OR_RETURN(S3Response answer, client_.Send(put));
    if (!Ok(answer)) return Fail(S3Error("store upload", answer));
  } else {
    // The tail is sent inline because CompleteParts needs its ETag; an empty tail sends no part at
    // all.
    if (!buffer_.empty()) RETURN_IF_ERROR(SendPart(/*wait=*/true));
    WaitForPart();
    RETURN_IF_ERROR(status_);
    RETURN_IF_ERROR(CompleteParts());
  }
  // Swapping with empty vectors frees their memory, which clear() would keep.
  std::vector<uint8_t>().swap(buffer_);
  std::vector<uint8_t>().swap(in_flight_);
  return Status::Ok();
}

void S3MultipartUpload::Abort() {
  WaitForPart();
  // Cleared after completion or an earlier Abort, so a second call sends nothing.
  if (upload_id_.empty()) return;
  AbortUpload(client_, key_, upload_id_);
  upload_id_.clear();
}

void S3MultipartUpload::AbortUpload(S3Client& client, const std::string& key,
                                    const std::string& upload_id) {
  S3Request abort;
  abort.method = "DELETE";
  abort.key = key;
  abort.query["uploadId"] = upload_id;
  (void)client.Send(Small(abort, kCleanupBudget));
}

Status S3MultipartUpload::Fail(Status status) {
  status_ = status;
  return status;
}

Status S3MultipartUpload::SendPart(bool wait) {
  // Joining first keeps at most one part in flight, so in_flight_ can be overwritten.
  WaitForPart();
  RETURN_IF_ERROR(status_);
  if (upload_id_.empty()) {
    S3Request start;
    start.method = "POST";
    start.key = key_;
    start.query["uploads"] = "";
    // A repeated start that had reached the store leaves an upload that
    // the lifecycle rules abort.
    Result<S3Response> answer = client_.Send(Small(start, kCommitBudget));
    if (!answer.ok()) return Fail(answer.status());
    if (!Ok(*answer)) return Fail(S3Error("start upload", *answer));
    upload_id_ = XmlValue(answer->body, "UploadId");
    if (upload_id_.empty()) return Fail(IoError("object store: no upload id"));
  }
  // The two buffers trade places, so their memory is reused.
  std::swap(in_flight_, buffer_);
  buffer_.clear();
  // Part numbers are 1-based and dense: the third part is number 3 and fills etags_[2]. The slot
  // is added before the thread starts, and the vector grows again only after that thread is
  // joined.
  const int number = static_cast<int>(etags_.size()) + 1;
  etags_.emplace_back();
  auto send = [this, number] {
    S3Request put;
    put.method = "PUT";
    put.key = key_;
    put.query["partNumber"] = std::to_string(number);
    put.query["uploadId"] = upload_id_;
    put.body = in_flight_;
    put.retry_for = kPartBudget;
    Result<S3Response> answer = client_.Send(put);
    if (!answer.ok()) {
      part_status_ = answer.status();
    } else if (!Ok(*answer) || answer->Header("etag").empty()) {
      part_status_ = S3Error("upload part", *answer);
    } else {
      etags_[static_cast<size_t>(number - 1)] = answer->Header("etag");
    }
  };
  if (wait) {
    send();
    if (!part_status_.ok()) return Fail(part_status_);
  } else {
    part_thread_ = std::thread(send);
    // buffer_ now holds in_flight_'s old memory, which is empty the first time, so it is reserved
    // again.
    buffer_.reserve(part_size_);
  }
  return Status::Ok();
}

void S3MultipartUpload::WaitForPart() {
  if (part_thread_.joinable()) part_thread_.join();
  // An earlier failure in status_ is not overwritten by the part's.
  if (!part_status_.ok() && status_.ok()) status_ = part_status_;
}

Status S3MultipartUpload::CompleteParts() {
  std::string xml = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < etags_.size(); ++i) {
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags_[i] +
           "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  S3Request complete;
  complete.method = "POST";
  complete.key = key_;
  complete.query["uploadId"] = upload_id_;
  complete.body = Bytes(xml);
  complete.sign_body = true;
  complete.retry_for = kCommitBudget;
  complete.attempt_timeout = kCommitBudget;
  ASSIGN_OR_RETURN(S3Response answer, client_.Send(complete));
  // A repeated completion whose first attempt had reached the store finds
  // the upload gone: the object, whole, tells it was done.
  if (answer.status == 404 && XmlValue(answer.body, "Code") == "NoSuchUpload") {
    S3Request head;
    head.method = "HEAD";
    head.key = key_;
    Result<S3Response> object = client_.Send(Small(head, kRequestBudget));
    // The length must equal size_, so an object of another size under the key does not count as
    // this upload's completion.
    if (object.ok() && Ok(*object) && ToInt(object->Header("content-length")) == size_) {
      upload_id_.clear();
      return Status::Ok();
    }
  }
  // An error can come with status 200, in the body.
  if (!Ok(answer) || answer.body.find("<Error>") != std::string::npos) {
    return Fail(S3Error("complete upload", answer));
  }
  upload_id_.clear();  // nothing left to abort
  return Status::Ok();
}

}  // namespace velmorin::server
