/*
 * Writes a ZIP archive strictly forward. Each entry's local header goes out at once, file data
 * passes through the deflater into the same counting Output, and a data descriptor closes each
 * file. Central directory records pile up in memory until Finish appends them with the end
 * records. Output buffers small writes, tracks the absolute offset that headers and sizes are
 * computed from, and keeps the first sink error so later calls return it. Calls must run
 * BeginEntry, then WriteData and EndEntry for files, and Finish last; ZIP64 fields are chosen per
 * entry from the size hint and the header offset.
 */
#include "archive/zip_writer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace velmorin {

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;

constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
constexpr uint16_t kMadeByUnix = (3 << 8) | kVersion20;

constexpr uint16_t kFlagDataDescriptor = 1 << 3;
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraTimestamp = 0x5455;
constexpr uint8_t kTimestampHasMtime = 0x01;

constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosFolder = 0x10;

// Both are the largest values of their fields and, where a field is set to them, the marker that
// the real value is in a ZIP64 field.
constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr uint64_t kMax16 = 0xFFFF;
// A file whose size is within 16 MiB of 4 GiB announces 64-bit sizes, so
// that deflate's small expansion of incompressible data cannot overflow.
constexpr uint64_t kZip64SizeHint = kMax32 - (kMax32 >> 8);

// Writes smaller than this are gathered in Output's buffer; a single write of at least this size
// goes straight to the sink.
constexpr size_t kOutputBuffer = 64 * 1024;

// Little-endian record builder.
class Record {
 public:
  Record& u8(uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  // Low byte first: u16(0x0201) appends 01 then 02, and u32 and u64 build on the same split.
  Record& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Record& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Record& u64(uint64_t v) { return u32(v & kMax32).u32(static_cast<uint32_t>(v >> 32)); }
  Record& bytes(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  const std::string& str() const { return bytes_; }
  std::span<const uint8_t> span() const {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::string bytes_;
};

// Values past 32 bits become 0xFFFFFFFF, the marker that sends readers to the ZIP64 field; a 5 GiB
// offset, for example, is written as 0xFFFFFFFF.
uint32_t Clamp32(uint64_t v) { return static_cast<uint32_t>(std::min(v, kMax32)); }

// The extended timestamp holds a signed 32-bit time.
uint32_t UnixTime32(int64_t t) {
  // Times outside the int32 range are pinned to its ends, then stored as two's-complement bits, so
  // -1 becomes 0xFFFFFFFF.
  t = std::clamp<int64_t>(t, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max());
  return static_cast<uint32_t>(static_cast<int32_t>(t));
}

std::string TimestampExtra(int64_t mtime) {
  // Nine bytes: the tag, a data length of 5 (one flag byte plus the four-byte time), the flag
  // saying only the modification time follows, and the time.
  return Record().u16(kExtraTimestamp).u16(5).u8(kTimestampHasMtime).u32(UnixTime32(mtime)).str();
}

uint32_t ExternalAttributes(uint32_t mode, bool is_folder) {
  // The Unix mode goes in the high half: a regular file with mode 0100644 gives 0x81A40000. A
  // folder also gets the MS-DOS folder bit, and a mode without owner-write gets the read-only bit.
  uint32_t attrs = (mode & 0xFFFF) << 16;
  if (is_folder) attrs |= kDosFolder;
  if ((mode & S_IWUSR) == 0) attrs |= kDosReadOnly;
  return attrs;
}

}  // namespace

bool NeedsUtf8Flag(std::string_view name) {
  bool outside = false;
  size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<uint8_t>(name[i]);
    // ASCII bytes never make a name invalid; any byte outside 0x20..0x7D (control characters, '~',
    // DEL) marks the name as needing the flag.
    if (c < 0x80) {
      if (c < 0x20 || c > 0x7D) outside = true;
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte fixes the sequence length and its payload bits. A stray continuation byte, or
    // a lead byte above 0xF7, makes the name invalid, and then the flag is never set.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > name.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<uint8_t>(name[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. C3 A9 decodes to 0xE9 and
    // passes, while C0 80 decodes to 0, below the two-byte minimum 0x80, and fails.
    static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    outside = true;
    i += len;
  }
  return outside;
}

void ToDosDateTime(int64_t unix_seconds, uint16_t* dos_date, uint16_t* dos_time) {
  // The civil calendar in UTC, without the C library's time_t (32-bit
  // limits and thread-unsafe calls on some systems).
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  // DOS dates start in 1980 and hold 7 bits of years, so earlier times clamp to 1980-01-01 00:00
  // and later ones to the last time that fits.
  if (year < 1980) {
    *dos_date = (1 << 5) | 1;  // 1980-01-01
    *dos_time = 0;
    return;
  }
  if (year > 2107) {
    *dos_date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);  // 2107-12-31
    *dos_time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);  // 23:59:58
    return;
  }
  // Seconds are stored halved. 946684800 (2000-01-01 00:00:00) gives date (20<<9)|(1<<5)|1 = 10273
  // and time 0; 59 seconds are stored as 29.
  const hh_mm_ss hms{t - day};
  *dos_date =
      static_cast<uint16_t>(((year - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                            static_cast<unsigned>(ymd.day()));
  *dos_time = static_cast<uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                    (hms.seconds().count() / 2));
}

Status ZipWriter::Output::Write(std::span<const uint8_t> data) {
  // Once the sink has failed, every later write returns that error without touching the sink.
  if (!error_.ok()) return error_;
  // Flushing first keeps bytes in order when the new data would overflow the buffer.
  if (buf_.size() + data.size() > kOutputBuffer) {
    RETURN_IF_ERROR(Flush());
  }
  if (data.size() >= kOutputBuffer) {
    error_ = sink_.Write(data);
    RETURN_IF_ERROR(error_);
  } else {
    buf_.insert(buf_.end(), data.begin(), data.end());
  }
  // The offset also advances for buffered bytes, so it always gives the position the next byte
  // will have in the sink, start_offset included.
  offset_ += data.size();
  return Status::Ok();
}

Status ZipWriter::Output::Flush() {
  if (!error_.ok()) return error_;
  if (!buf_.empty()) {
    // The buffer is cleared even when the sink fails; error_ then holds that failure for all later
    // calls.
    error_ = sink_.Write(buf_);
    buf_.clear();
  }
  return error_;
}

ZipWriter::ZipWriter(ByteSink& out, Options options)
    : options_(options), out_(out, options.start_offset) {}

// The constructor is private, hence new. The deflater writes into out_, so compressed bytes are
// counted by the same offset that EndEntry subtracts data_offset from.
Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(ByteSink& out, Options options) {
  std::unique_ptr<ZipWriter> w(new ZipWriter(out, options));
  ASSIGN_OR_RETURN(w->deflater_, AdaptiveDeflater::Create(options.level, w->out_));
  return w;
}

Status ZipWriter::BeginEntry(const ZipEntryInfo& info) {
  RETURN_IF_ERROR(out_.error());
  if (finished_) return InternalError("zip: archive already finished");
  if (entry_open_) return InternalError("zip: previous entry still open");
  // The name length is stored in a 16-bit field, so names longer than 65535 bytes cannot be
  // represented.
  if (info.name.empty() || info.name.size() > kMax16) {
    return InvalidArgumentError("zip: entry name length out of range: " + info.name);
  }

  OpenEntry e;
  e.name = info.name;
  e.mtime = info.mtime;
  // Taken before the header is written, because the central record points back to this position.
  e.header_offset = out_.offset();
  // Only the hint decides on 64-bit sizes, because the local header is written before any data.
  // Version 4.5 is also needed when the header lies past 4 GiB, since the central record then
  // carries a ZIP64 offset.
  e.zip64_sizes = !info.is_folder && info.size_hint >= kZip64SizeHint;
  e.version_needed = e.zip64_sizes || e.header_offset >= kMax32 ? kVersion45 : kVersion20;
  e.flags = NeedsUtf8Flag(info.name) ? kFlagUtf8 : 0;
  // Files put their CRC and sizes in the data descriptor. Folders have neither, so their header
  // carries zeros.
  if (!info.is_folder) e.flags |= kFlagDataDescriptor;
  e.external_attrs = ExternalAttributes(info.mode, info.is_folder);
  ToDosDateTime(info.mtime, &e.dos_date, &e.dos_time);

  std::string extra;
  // A ZIP64 extra holding two zero sizes goes with 0xFFFFFFFF in the header's size fields; the
  // real sizes come later in the 64-bit descriptor.
  if (e.zip64_sizes) extra = Record().u16(kExtraZip64).u16(16).u64(0).u64(0).str();
  extra += TimestampExtra(info.mtime);

  const uint32_t unknown_size = e.zip64_sizes ? kMax32 : 0;
  Record header;
  header.u32(kLocalHeaderSig)
      .u16(e.version_needed)
      .u16(e.flags)
      .u16(info.is_folder ? kMethodStored : kMethodDeflate)
      .u16(e.dos_time)
      .u16(e.dos_date)
      .u32(0)  // CRC-32: in the data descriptor (files) or 0 (folders)
      .u32(unknown_size)
      .u32(unknown_size)
      .u16(static_cast<uint16_t>(e.name.size()))
      .u16(static_cast<uint16_t>(extra.size()))
      .bytes(e.name)
      .bytes(extra);
  RETURN_IF_ERROR(out_.Write(header.span()));

  // A folder needs no data or descriptor, so its central record is added now and no entry stays
  // open.
  if (info.is_folder) {
    AddCentralRecord(e, kMethodStored, 0);
    return Status::Ok();
  }
  e.data_offset = out_.offset();
  // crc32 with a null buffer returns zlib's starting value, which each WriteData then updates.
  e.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  entry_ = std::move(e);
  entry_open_ = true;
  return Status::Ok();
}

Status ZipWriter::WriteData(std::span<const uint8_t> data) {
  RETURN_IF_ERROR(out_.error());
  if (!entry_open_) return InternalError("zip: no file entry open");
  // zlib's crc32 takes at most 4 GiB - 1 per call; our blocks are small.
  entry_.crc =
      static_cast<uint32_t>(crc32(entry_.crc, data.data(), static_cast<uInt>(data.size())));
  // Counts uncompressed bytes; the compressed length is taken from the offset at EndEntry.
  entry_.size += data.size();
  return deflater_->Write(data);
}

Status ZipWriter::EndEntry() {
  RETURN_IF_ERROR(out_.error());
  if (!entry_open_) return InternalError("zip: no file entry open");
  // Finishing the deflate stream pushes its last bytes into out_ before the compressed length is
  // measured.
  RETURN_IF_ERROR(deflater_->Finish());
  // Cleared before the size check, so an entry that fails it is closed but never gets a central
  // record.
  entry_open_ = false;
  const uint64_t compressed = out_.offset() - entry_.data_offset;
  // Without announced 64-bit sizes, a value of 0xFFFFFFFF or more cannot go in the 32-bit fields,
  // since that value reads as the ZIP64 marker.
  if (!entry_.zip64_sizes && (entry_.size >= kMax32 || compressed >= kMax32)) {
    return IoError("zip: " + entry_.name + " grew past 4 GiB while being archived");
  }
  Record descriptor;
  descriptor.u32(kDataDescriptorSig).u32(entry_.crc);
  if (entry_.zip64_sizes) {
    descriptor.u64(compressed).u64(entry_.size);
  } else {
    descriptor.u32(static_cast<uint32_t>(compressed)).u32(static_cast<uint32_t>(entry_.size));
  }
  RETURN_IF_ERROR(out_.Write(descriptor.span()));
  AddCentralRecord(entry_, kMethodDeflate, compressed);
  return Status::Ok();
}

void ZipWriter::AddCentralRecord(const OpenEntry& e, uint16_t method, uint64_t compressed) {
  const bool zip64_offset = e.header_offset >= kMax32;
  std::string extra;
  if (e.zip64_sizes || zip64_offset) {
    Record z;
    // The ZIP64 extra holds only the fields that were set to the marker, in the order uncompressed
    // size, compressed size, offset: 16, 8 or 24 bytes.
    const uint16_t len = (e.zip64_sizes ? 16 : 0) + (zip64_offset ? 8 : 0);
    z.u16(kExtraZip64).u16(len);
    if (e.zip64_sizes) z.u64(e.size).u64(compressed);
    if (zip64_offset) z.u64(e.header_offset);
    extra = z.str();
  }
  extra += TimestampExtra(e.mtime);

  Record r;
  r.u32(kCentralHeaderSig)
      .u16(kMadeByUnix)
      .u16(e.version_needed)
      .u16(e.flags)
      .u16(method)
      .u16(e.dos_time)
      .u16(e.dos_date)
      .u32(e.crc)
      .u32(e.zip64_sizes ? kMax32 : static_cast<uint32_t>(compressed))
      .u32(e.zip64_sizes ? kMax32 : static_cast<uint32_t>(e.size))
      .u16(static_cast<uint16_t>(e.name.size()))
      .u16(static_cast<uint16_t>(extra.size()))
      .u16(0)  // comment length
      .u16(0)  // disk number start
      .u16(0)  // internal attributes
      .u32(e.external_attrs)
      .u32(Clamp32(e.header_offset))
      .bytes(e.name)
      .bytes(extra);
  central_ += r.str();
  ++entries_;
}

Status ZipWriter::Finish() {
  // A second call writes nothing and returns the stored error, if there is one.
  if (finished_) return out_.error();
  finished_ = true;
  // An entry still open is dropped: the deflater is reset and the entry gets no central record.
  if (entry_open_) {
    entry_open_ = false;
    (void)deflater_->Reset();
  }
  // The directory starts where the data ends. The write results below are discarded because Output
  // keeps the first failure and the final Flush returns it.
  const uint64_t cd_offset = out_.offset();
  (void)out_.Write({reinterpret_cast<const uint8_t*>(central_.data()), central_.size()});
  const uint64_t cd_size = central_.size();
  // The directory is written only once, so its memory is released here.
  central_.clear();
  central_.shrink_to_fit();

  const uint64_t count = entries_;
  // Any value the classic end record cannot hold (a count of 0xFFFF or more, a size or offset of
  // 0xFFFFFFFF or more) brings in the ZIP64 end record and the locator pointing back to it.
  if (count >= kMax16 || cd_size >= kMax32 || cd_offset >= kMax32) {
    const uint64_t zip64_end_offset = out_.offset();
    // The 44 counts the bytes after the signature and the size field: 2+2+4+4+8+8+8+8.
    Record z;
    z.u32(kZip64EndSig)
        .u64(44)  // size of the rest of this record
        .u16(kMadeByUnix)
        .u16(kVersion45)
        .u32(0)  // this disk
        .u32(0)  // disk of the central directory
        .u64(count)
        .u64(count)
        .u64(cd_size)
        .u64(cd_offset)
        .u32(kZip64LocatorSig)
        .u32(0)  // disk of the zip64 end record
        .u64(zip64_end_offset)
        .u32(1);  // number of disks
    (void)out_.Write(z.span());
  }
  // The classic end record always comes last; its clamped values tell readers to use the ZIP64
  // record.
  Record end;
  end.u32(kEndSig)
      .u16(0)
      .u16(0)
      .u16(static_cast<uint16_t>(std::min(count, kMax16)))
      .u16(static_cast<uint16_t>(std::min(count, kMax16)))
      .u32(Clamp32(cd_size))
      .u32(Clamp32(cd_offset))
      .u16(0);  // comment length
  (void)out_.Write(end.span());
  // Returns the first error of the run, or else the result of the flush itself.
  return out_.Flush();
}

}  // namespace velmorin
