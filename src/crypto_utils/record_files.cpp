#include "crypto_utils/record_files.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>

#include "crypto_utils/fernet.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/local_time.h"
#include "platform/unicode.h"

namespace kivo::records {
namespace fs = std::filesystem;

namespace {

// Enough for any burst of writes within one second; a bound so that a broken directory cannot spin.
constexpr unsigned kMaxAttempts = 1000;

std::string errno_text(int err) { return std::generic_category().message(err); }

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int err) {
  throw FileError(what + " " + path.string() + ": " + errno_text(err));
}

bool given(const std::optional<std::string>& s) { return s && !s->empty(); }

// True when a directory entry of that name exists, a dangling symbolic link included.
bool entry_exists(const fs::path& path) {
  files::FileStatus st;
  return files::entry_status(path, st) == 0;
}

// A record file's whole content, refused unless it is a regular file and never read past the size it had
// when opened.
std::string read_whole(const fs::path& path) {
  const files::ReadableFile file = files::open_regular_file(path);
  if (!file.ok()) throw_errno("cannot open", path, file.err);
  std::string out;
  if (const int err = files::read_up_to(file, out)) throw_errno("cannot read", path, err);
  return out;
}

// A stamp, and a recording extension, become part of a file name: nothing in them may leave the folder.
void check_name_parts(std::string_view stamp, std::string_view ext) {
  bool ok = !stamp.empty();
  for (char c : stamp) ok = ok && ((c >= '0' && c <= '9') || c == '_');
  if (!ok) throw FileError("invalid file stamp: " + std::string(stamp));
  for (char c : ext)
    if (c == '/' || c == '\0') throw FileError("invalid file extension: " + std::string(ext));
}

std::string lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string file_stamp(std::time_t when) {
  const std::tm local = local_time(when);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return std::string(buf, n);
}

std::string file_stamp() { return file_stamp(std::time(nullptr)); }

std::string audio_extension(std::string_view mime_hint) {
  if (mime_hint.find("wav") != std::string_view::npos) return ".wav";
  if (mime_hint.find("mp4") != std::string_view::npos || mime_hint.find("m4a") != std::string_view::npos)
    return ".m4a";
  return ".webm";
}

Names names(Kind kind, std::string_view stamp, std::string_view ext, unsigned attempt) {
  check_name_parts(stamp, ext);
  std::string base(stamp);
  if (attempt > 1) {
    base += '_';
    base += std::to_string(attempt);
  }
  switch (kind) {
    case Kind::kTranscript: {
      std::string first = "session_" + base + ".txt";
      // Only the name's own final ".txt" becomes ".kivo"; the folder is joined afterwards.
      return Names{first, first.substr(0, first.size() - 4) + ".kivo"};
    }
    case Kind::kRecording: {
      std::string first = "audio_" + base + std::string(ext);
      return Names{first, first + ".kivo"};
    }
    case Kind::kSoapNote:
      return Names{"soap_" + base + ".kivo", "soap_" + base + ".kivo"};
    case Kind::kMeta:
      return Names{"meta_" + base + ".kivo", "meta_" + base + ".kivo"};
  }
  throw FileError("unknown record file kind");
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Takes "{stamp}" or "{stamp}_{n}" off the front of `rest`.
bool take_stamp(std::string_view& rest) {
  if (rest.size() < 15 || !all_digits(rest.substr(0, 8)) || rest[8] != '_' || !all_digits(rest.substr(9, 6)))
    return false;
  rest.remove_prefix(15);
  if (rest.starts_with('_')) {
    std::size_t end = rest.find('.');
    if (end == std::string_view::npos || !all_digits(rest.substr(1, end - 1))) return false;
    rest.remove_prefix(end);
  }
  return true;
}

}  // namespace

NameStage name_stage(std::string_view name) {
  auto after = [&](std::string_view prefix, std::string_view& rest) {
    if (!name.starts_with(prefix)) return false;
    rest = name.substr(prefix.size());
    return take_stamp(rest);
  };
  std::string_view rest;
  if (after("session_", rest)) {
    if (rest == ".kivo") return NameStage::kFinal;
    if (rest == ".txt") return NameStage::kFirstStage;
  } else if (after("audio_", rest)) {
    for (std::string_view ext : {".wav", ".m4a", ".webm"}) {
      if (!rest.starts_with(ext)) continue;
      rest.remove_prefix(ext.size());
      if (rest == ".kivo") return NameStage::kFinal;
      if (rest.empty()) return NameStage::kFirstStage;
    }
  } else if (after("soap_", rest) || after("meta_", rest)) {
    if (rest == ".kivo") return NameStage::kFinal;
  }
  return NameStage::kNotRecord;
}

namespace {

// Fills a new file; throws on failure, and the file is then removed.
using Fill = std::function<void(files::NewFile& file, const fs::path& path)>;

void put(files::NewFile& file, const fs::path& path, std::string_view data) {
  if (const int err = file.write(data)) throw_errno("cannot write", path, err);
}

// The token of the plaintext that `feed` hands over, encrypted as it arrives straight into the file.
void fill_encrypted(files::NewFile& file, const fs::path& path, const Plaintext& feed, std::string_view key) {
  crypto::TokenWriter writer(key, [&](std::string_view chars) { put(file, path, chars); });
  feed([&writer](std::string_view piece) { writer.update(piece); });
  writer.finish();
}

// A new record file of `kind` filled by `fill`: written whole and synced under a temporary name, then
// renamed to its final name without replacing anything, so no file stands under a record's name before it
// is complete; a process that ends half-way leaves only the temporary file, which the next start removes.
std::string write_new_record(const fs::path& dir, Kind kind, std::string_view stamp, std::string_view ext,
                             const Fill& fill) {
  const Names plain = names(kind, stamp, ext);
  fs::path temp;
  for (unsigned attempt = 1;; ++attempt) {
    if (attempt > kMaxAttempts)
      throw FileError("no free temporary name beside " + (dir / plain.final_name).string());
    temp = files::temporary_path(dir / plain.final_name);
    files::NewFile file(temp);
    if (file.create_error() == EEXIST) continue;
    if (file.create_error() != 0) throw_errno("cannot create", temp, file.create_error());
    // A failure while filling or syncing removes the partial file with `file`; it is told by the name
    // the file was to have.
    fill(file, dir / plain.final_name);
    if (const int err = file.commit()) throw_errno("cannot write", dir / plain.final_name, err);
    break;
  }
  for (unsigned attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const Names n = names(kind, stamp, ext, attempt);
    const fs::path final_path = dir / n.final_name;
    // A file an earlier version left under this attempt's first-stage name pairs with this final name.
    if (n.written_as != n.final_name && entry_exists(dir / n.written_as)) continue;
    const int err = files::rename_no_replace(temp, final_path);
    if (err == 0) {
      files::sync_directory(dir);
      return final_path.string();
    }
    if (err == EEXIST) continue;
    files::remove_file(temp);
    throw FileError("cannot rename " + temp.string() + " to " + final_path.string() + ": " + errno_text(err));
  }
  files::remove_file(temp);
  throw FileError("no free file name for stamp " + std::string(stamp) + " in " + dir.string());
}

}  // namespace

std::string write_token(const fs::path& dir, Kind kind, std::string_view stamp, std::string_view token,
                        std::string_view ext) {
  return write_new_record(dir, kind, stamp, ext,
                          [token](files::NewFile& file, const fs::path& path) { put(file, path, token); });
}

std::string write_record(const fs::path& dir, Kind kind, std::string_view stamp, std::string_view plaintext,
                         std::string_view key, std::string_view ext) {
  return write_record_from(
      dir, kind, stamp, [plaintext](const auto& piece) { piece(plaintext); }, key, ext);
}

std::string write_record_from(const fs::path& dir, Kind kind, std::string_view stamp, const Plaintext& feed,
                              std::string_view key, std::string_view ext) {
  check_name_parts(stamp, ext);
  return write_new_record(dir, kind, stamp, ext, [&](files::NewFile& file, const fs::path& path) {
    fill_encrypted(file, path, feed, key);
  });
}

void rewrite_soap_note(const fs::path& path, std::string_view note, std::string_view key) {
  const fs::path dir = path.parent_path();
  for (unsigned attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const fs::path tmp = files::temporary_path(path);
    files::NewFile file(tmp);
    if (file.create_error() == EEXIST) continue;
    if (file.create_error() != 0) throw_errno("cannot create", tmp, file.create_error());
    fill_encrypted(
        file, tmp, [note](const auto& piece) { piece(note); }, key);
    if (const int err = file.commit()) throw_errno("cannot write", tmp, err);
    if (const int err = files::rename_replacing(tmp, path)) {
      files::remove_file(tmp);
      throw_errno("cannot replace", path, err);
    }
    files::sync_directory(dir);
    return;
  }
  throw FileError("no free temporary name beside " + path.string());
}

std::optional<std::string> transcript_for_match(const fs::path& dir, const db::SessionRow& row,
                                                const crypto::KeyRing& keys) {
  if (given(row.encrypted_text)) {
    try {
      std::string text = crypto::decrypt_data(*row.encrypted_text, keys);
      if (!text.empty()) return text;
    } catch (const std::exception&) {
    }
  }
  if (const std::optional<fs::path> file = record_file_path(dir, row.file_path)) {
    try {
      return crypto::decrypt_data(read_whole(*file), keys);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_soap_note(const fs::path& dir, const std::optional<std::string>& soap_path,
                                          const crypto::KeyRing& keys) {
  const std::optional<fs::path> file = record_file_path(dir, soap_path);
  if (!file) return std::nullopt;
  std::string content;
  try {
    content = read_whole(*file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    return crypto::decrypt_data(content, keys);
  } catch (const std::exception&) {
  }
  // Notes stored as plain text are accepted as they are.
  if (!unicode::is_valid_utf8(content)) return std::nullopt;
  return lf_line_ends(content);
}

std::string read_record_file(const fs::path& path) { return read_whole(path); }

namespace {

// A record file read in place, so that a recording's token is never held in memory beside its bytes.
class FileTokenSource final : public crypto::TokenSource {
 public:
  explicit FileTokenSource(const fs::path& path) : path_(path), file_(files::open_regular_file(path)) {
    if (!file_.ok()) throw_errno("cannot open", path, file_.err);
  }

  std::size_t size() const override { return static_cast<std::size_t>(file_.size); }

  void read_at(std::size_t offset, char* out, std::size_t n) const override {
    while (n > 0) {
      const long long got = files::read_at(file_.fd.get(), out, n, offset);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot read", path_, errno);
      }
      if (got == 0) throw FileError("cannot read " + path_.string() + ": the file shrank while it was read");
      out += got;
      offset += static_cast<std::size_t>(got);
      n -= static_cast<std::size_t>(got);
    }
  }

 private:
  fs::path path_;
  files::ReadableFile file_;
};

}  // namespace

std::string read_recording(const fs::path& path, const crypto::KeyRing& keys) {
  return crypto::decrypt_binary_verified(FileTokenSource(path), keys);
}

std::unique_ptr<crypto::PlaintextReader> open_recording(const fs::path& path, const crypto::KeyRing& keys) {
  return crypto::read_verified(std::make_shared<const FileTokenSource>(path), keys);
}

std::vector<std::string> _audio_parts(const db::SessionRow& row) {
  std::vector<std::string> parts;
  if (given(row.prev_audio_paths)) {
    Json list = Json::parse(*row.prev_audio_paths, nullptr, /*allow_exceptions=*/false);
    if (list.is_array()) {
      for (const Json& item : list) {
        if (item.is_string() && !item.get_ref<const std::string&>().empty())
          parts.push_back(item.get<std::string>());
      }
    }
  }
  if (given(row.audio_path)) parts.push_back(*row.audio_path);
  return parts;
}

std::vector<Removal> deletion_set(const fs::path& dir, const db::SessionRow& row) {
  std::vector<Removal> out;
  auto add = [&](const std::optional<std::string>& stored, std::string column) {
    if (std::optional<fs::path> file = record_file_path(dir, stored))
      out.push_back(Removal{std::move(*file), std::move(column)});
  };
  const std::vector<std::string> parts = _audio_parts(row);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) add(parts[i], {});
  add(row.file_path, "file_path");
  add(row.audio_path, "audio_path");
  add(row.soap_path, "soap_path");
  return out;
}

std::vector<std::string> named_file_names(const db::SessionRow& row) {
  std::vector<std::string> names;
  auto add = [&](const std::optional<std::string>& stored) {
    if (std::optional<fs::path> file = record_file_path(fs::path(), stored))
      names.push_back(file->filename().string());
  };
  add(row.file_path);
  for (const std::string& part : _audio_parts(row)) add(part);
  add(row.soap_path);
  add(row.meta_path);
  return names;
}

std::optional<std::string> remove_if_exists(const fs::path& path) {
  if (!entry_exists(path)) return std::nullopt;
  const int err = files::remove_file(path);
  if (err == 0 || err == ENOENT) return std::nullopt;
  return "cannot remove " + path.string() + ": " + errno_text(err);
}

std::optional<fs::path> record_file_path(const fs::path& dir, std::string_view stored) {
  const std::size_t slash = stored.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? stored : stored.substr(slash + 1);
  if (name_stage(name) != NameStage::kFinal) return std::nullopt;
  return dir / std::string(name);
}

std::optional<fs::path> record_file_path(const fs::path& dir, const std::string& stored) {
  return record_file_path(dir, std::string_view(stored));
}

std::optional<fs::path> record_file_path(const fs::path& dir, const std::optional<std::string>& stored) {
  if (!given(stored)) return std::nullopt;
  return record_file_path(dir, std::string_view(*stored));
}

}  // namespace kivo::records
