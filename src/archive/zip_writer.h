// ZipWriter: writes a ZIP archive in one sequential pass to a ByteSink,
// never seeking back (layout: docs/zip_layout.md).
//
// Folder entries are stored without data. File entries are deflated
// (method 8) through an AdaptiveDeflater, with general-purpose bit 3 set:
// the CRC-32 and both sizes follow the data in a data descriptor. Every
// entry carries its modification time as MS-DOS date and time in UTC and
// as an extended-timestamp extra field (0x5455); version made by is 2.0 on
// Unix, with the Unix mode in the high half of the external attributes.
// 64-bit (ZIP64) records are written where a value does not fit 32 bits;
// entries that carry them need version 4.5, all others 2.0.
//
// The first failure of the sink sticks: every later call answers it.
// Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "archive/adaptive_deflater.h"
#include "base/byte_stream.h"
#include "base/status.h"

namespace velmorin {

// What an entry's header is made of.
struct ZipEntryInfo {
  std::string name;  // "/"-separated path; a folder's ends with "/"
  bool is_folder = false;
  uint32_t mode = 0;  // Unix type and permission bits (st_mode)
  int64_t mtime = 0;  // modification time, Unix seconds
  // Expected uncompressed size of a file; from about 4 GiB on, the local
  // header announces 64-bit sizes in the data descriptor.
  uint64_t size_hint = 0;
};

class ZipWriter {
 public:
  struct Options {
    int level = 1;  // deflate level for file entries, 1..9
    // Bytes the sink already holds before the archive; record offsets
    // count from the start of the sink.
    uint64_t start_offset = 0;
  };

  static Result<std::unique_ptr<ZipWriter>> Create(ByteSink& out, Options options);
  static Result<std::unique_ptr<ZipWriter>> Create(ByteSink& out) { return Create(out, {}); }

  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Writes the local header. A folder entry is complete at once; a file
  // entry takes data until EndEntry. Fails while a file entry is open.
  Status BeginEntry(const ZipEntryInfo& info);

  // Adds uncompressed bytes to the open file entry.
  Status WriteData(std::span<const uint8_t> data);

  // Ends the open file entry: the rest of the deflate stream and the data
  // descriptor. Fails when the entry outgrew 32-bit sizes without having
  // announced 64-bit ones (the file grew past its size hint).
  Status EndEntry();

  // Writes the central directory and the end records and flushes. A file
  // entry still open is left out of the directory (its bytes stay in the
  // file, unreferenced). Answers the first error of the whole run.
  Status Finish();

  // Bytes written so far, start offset included.
  uint64_t offset() const { return out_.offset(); }
  size_t entries() const { return entries_; }

 private:
  // Buffers small writes, counts every byte, keeps the first error.
  class Output : public ByteSink {
   public:
    Output(ByteSink& sink, uint64_t start) : sink_(sink), offset_(start) {}
    Status Write(std::span<const uint8_t> data) override;
    Status Flush();
    uint64_t offset() const { return offset_; }
    const Status& error() const { return error_; }

   private:
    ByteSink& sink_;
    uint64_t offset_;
    std::vector<uint8_t> buf_;
    Status error_;
  };

  // The entry being written.
  struct OpenEntry {
    std::string name;
    uint16_t flags = 0;
    uint16_t version_needed = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint32_t external_attrs = 0;
    int64_t mtime = 0;
    uint64_t header_offset = 0;
    uint64_t data_offset = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    bool zip64_sizes = false;
  };

  ZipWriter(ByteSink& out, Options options);
  // Appends the entry's central directory record.
  void AddCentralRecord(const OpenEntry& e, uint16_t method, uint64_t compressed);

  Options options_;
  Output out_;
  std::unique_ptr<AdaptiveDeflater> deflater_;
  bool entry_open_ = false;
  bool finished_ = false;
  OpenEntry entry_;
  std::string central_;  // serialised central directory, written by Finish
  size_t entries_ = 0;
};

// Whether a name gets the UTF-8 flag (bit 11): it is valid UTF-8 and holds
// a character outside 0x20..0x7D.
bool NeedsUtf8Flag(std::string_view name);

// MS-DOS date and time of a Unix time, in UTC; clamped to 1980..2107.
void ToDosDateTime(int64_t unix_seconds, uint16_t* dos_date, uint16_t* dos_time);

}  // namespace velmorin
