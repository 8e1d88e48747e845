// Record files: the encrypted files of one consultation record (transcript, recording, SOAP note, origin
// metadata) in the data directory. Their names, how they are written, how each kind is read back, which
// recordings a record has, and which files a record deletion removes.
//
// Every record file holds exactly one Fernet token. A file is written whole and synced under a temporary
// name beside its final one (files::temporary_path) and only then renamed, so a name of a record file
// never shows a part of one, whenever the process ends; the next start removes what such an end left.
// New files never replace another file: a write that meets a name already taken (two writes in the same
// second) takes the next free name of its kind, `session_{stamp}_2.kivo`, `audio_{stamp}_2.wav.kivo`, and
// so on. Only a SOAP note is rewritten, its temporary file renamed over the old one, so a reader sees the
// old note or the new one, never a part. Stateless; any number of threads at once. Write failures throw
// FileError (or crypto::CryptoError from the cipher), whose text is fit for a log line or a client message.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_utils/key_ring.h"
#include "database/session_store.h"

namespace kivo::records {

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Kind { kTranscript, kRecording, kSoapNote, kMeta };

// The file stamp of a moment: local time as %Y%m%d_%H%M%S, one-second resolution.
std::string file_stamp(std::time_t when);
std::string file_stamp();  // now

// ".wav", ".m4a" or ".webm" from a recording's MIME hint (case-sensitive substring tests; "" for none).
std::string audio_extension(std::string_view mime_hint);

// The first-stage name earlier versions wrote a file under, and the name it ends with. They differ for a
// transcript (session_{stamp}.txt -> session_{stamp}.kivo) and a recording (audio_{stamp}{ext} ->
// audio_{stamp}{ext}.kivo); such files are still recognised in old data directories. `attempt` 1 gives the
// plain names; attempt n > 1 the n-th distinct ones,
// "_n" after the stamp. `ext` is used by a recording only.
struct Names {
  std::string written_as;
  std::string final_name;
};
Names names(Kind kind, std::string_view stamp, std::string_view ext = {}, unsigned attempt = 1);

// What a file name in the data directory is: a record file under its final name, one left under a
// first-stage name (session_{stamp}.txt, audio_{stamp}{ext}: an earlier version's write whose rename never
// happened), or no
// record file at all. Decided by the naming rules above alone.
enum class NameStage { kNotRecord, kFinal, kFirstStage };
NameStage name_stage(std::string_view file_name);

// The file that a path stored in a row names, found by its name in the data directory `dir`: record files
// always lie directly in the data directory, so a directory that was moved, copied or restored elsewhere
// still finds its own files, and never those of the place the row was written in. Only the stored path's
// last component counts (after its last '/' or '\\', so that rows written on another system resolve too),
// and only when it is a record file's final name (name_stage); otherwise the row names no record file and
// the result is empty: nothing is then read, written or removed for it, whatever the stored text says.
// Stored paths are never rewritten. Every reader and remover of record files goes through this.
std::optional<std::filesystem::path> record_file_path(const std::filesystem::path& dir,
                                                      std::string_view stored);
std::optional<std::filesystem::path> record_file_path(const std::filesystem::path& dir,
                                                      const std::string& stored);
// The same for a path that may be absent or empty.
std::optional<std::filesystem::path> record_file_path(const std::filesystem::path& dir,
                                                      const std::optional<std::string>& stored);

// Encrypts `plaintext` with `key` and writes it as a new record file of `kind` in `dir`: a temporary file
// created exclusively (owner-only), the token written into it as it is made, synced, closed, then renamed
// to its final name without replacing anything (a final name whose first-stage name an old file holds is
// passed over). A write that fails removes its temporary file. Returns the full path under the final name
// (`dir` joined with the name).
std::string write_record(const std::filesystem::path& dir, Kind kind, std::string_view stamp,
                         std::string_view plaintext, std::string_view key, std::string_view ext = {});
// The same for a plaintext handed over in pieces (a recording too large to hold twice): `feed` calls its
// argument with consecutive pieces of the plaintext, which are encrypted as they arrive and written
// straight into the file, so no token of the whole is ever held in memory. What `feed` throws passes
// through, and the partial file is removed.
using Plaintext = std::function<void(const std::function<void(std::string_view piece)>& put)>;
std::string write_record_from(const std::filesystem::path& dir, Kind kind, std::string_view stamp,
                              const Plaintext& feed, std::string_view key, std::string_view ext = {});
// The same for a token that is already made (the transcript token that also goes into the row).
std::string write_token(const std::filesystem::path& dir, Kind kind, std::string_view stamp,
                        std::string_view token, std::string_view ext = {});

// Replaces the content of the SOAP note file at `path` (or creates it) with `note` encrypted under `key`,
// atomically for concurrent readers: the token is written into a temporary file beside it, synced, and
// renamed over it.
void rewrite_soap_note(const std::filesystem::path& path, std::string_view note, std::string_view key);

// The transcript for the keyword match: the row's `encrypted_text` decrypted (with any key of the ring);
// when that is absent, fails or is empty, the transcript file named by `file_path` (found in `dir`, when it
// exists) read and decrypted. Empty optional when neither gives a text. The record view decrypts
// `encrypted_text` alone, with crypto::decrypt_data.
std::optional<std::string> transcript_for_match(const std::filesystem::path& dir, const db::SessionRow& row,
                                                const crypto::KeyRing& keys);

// The SOAP note of the file that `soap_path` names in `dir`: its token decrypted, or else its content read
// as UTF-8 text with CR LF and lone CR turned into LF. Empty optional when the path is absent or empty or
// names no record file, no regular file is there, or neither reading works.
std::optional<std::string> read_soap_note(const std::filesystem::path& dir,
                                          const std::optional<std::string>& soap_path,
                                          const crypto::KeyRing& keys);

// The whole content of the record file at `path`, as stored (a token), never more than its size when it
// was opened. Throws FileError when it cannot be read, or is no regular file (a FIFO, a device, a symbolic
// link), which is refused without waiting on it.
std::string read_record_file(const std::filesystem::path& path);

// The recording's bytes in the file at `path`, decrypted as decrypt_binary does but read from the file in
// pieces: its HMAC is checked over the whole file before anything is deciphered, and only the recording
// itself is held in memory. Throws FileError when the file cannot be read or is no regular file (as for
// read_record_file), crypto::CryptoError when no key of the ring decrypts it.
std::string read_recording(const std::filesystem::path& path, const crypto::KeyRing& keys);
// The same recording for an answer that is sent while it is read: the file is opened and its HMAC checked
// here (throwing as read_recording does), and the reader then deciphers it piece by piece from the open
// file, so the recording is never held whole.
std::unique_ptr<crypto::PlaintextReader> open_recording(const std::filesystem::path& path,
                                                        const crypto::KeyRing& keys);

// The record's recording paths, oldest first and the latest (`audio_path`) last: the non-empty texts of
// the JSON list `prev_audio_paths` (nothing when it is NULL, empty or not a list), then `audio_path` when
// given. A part is addressed by its index in this list.
std::vector<std::string> _audio_parts(const db::SessionRow& row);

// What a record deletion removes, in order: every audio part but the last (`column` empty), then the
// files of `file_path`, `audio_path` and `soap_path` (`column` names the column) when given, each found in
// `dir` by record_file_path; a stored path that names no record file removes nothing.
struct Removal {
  std::filesystem::path path;
  std::string column;
};
std::vector<Removal> deletion_set(const std::filesystem::path& dir, const db::SessionRow& row);

// The names (in the data directory) of every record file the row names: its first transcript, its audio
// parts, its note and its metadata.
std::vector<std::string> named_file_names(const db::SessionRow& row);

// Removes the file at `path` when one exists. Empty optional when it is gone (or was never there);
// otherwise the failure's text. Never removes a directory.
std::optional<std::string> remove_if_exists(const std::filesystem::path& path);

}  // namespace kivo::records
