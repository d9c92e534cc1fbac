#include "core/update/download.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <regex>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"

namespace quilo::update {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBuffer = 65536;
constexpr size_t kMaxRecord = 4096;

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out != "/") out += '/';
  out += name;
  return out;
}

// The entry at path, not followed through a link; nullopt when missing.
base::Result<std::optional<fs::file_status>> queryEntry(std::string_view path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(fs::path(std::string(path)), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return base::Fail(base::OsErr("lstat", path, ec.value()));
  }
  if (st.type() == fs::file_type::not_found) return std::nullopt;
  return st;
}

void removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(fs::path(path), ec);
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string singleHeader(const http::Response& r, std::string_view name) {
  auto values = r.Values(name);
  return values.empty() ? std::string() : std::string(values.front());
}

// The resume record, or nullopt when absent, too large, unreadable or undecodable.
std::optional<PartialMetadata> readRecord(const std::string& path) {
  auto bytes = base::ReadFileCapped(path, kMaxRecord);
  if (!bytes) return std::nullopt;
  auto record = json::DecodeStrict<PartialMetadata>(*bytes, kMaxRecord);
  if (!record) return std::nullopt;
  return *record;
}

// Where one attempt stands once the answer's head has been judged.
enum class Verdict { kPending, kWrite, kRetry, kRefused };

}  // namespace

const json::Table<PartialMetadata>& JsonFields(json::Tag<PartialMetadata>) {
  static const json::Table<PartialMetadata> table{
      json::Field("descriptor_sha256", &PartialMetadata::descriptor_sha256),
      json::Field("size", &PartialMetadata::size),
      json::Field("etag", &PartialMetadata::etag),
  };
  return table;
}

bool strongETag(std::string_view tag) {
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' &&
         tag.find_first_of("\r\n") == std::string_view::npos && !tag.starts_with("W/");
}

base::Error safePath(std::string_view path) {
  base::Error err = base::CheckPath(path);
  if (!err) return {};
  if (base::Is(err, base::ErrUnsafePath)) return base::Wrap(ErrPath, "%w: " + std::string(path));
  return err;
}

base::Error ensureDirectory(std::string_view path) {
  if (base::Error err = safePath(path)) return err;
  auto made = base::MakeFolders(path, 0755);
  if (!made) {
    if (base::Is(made.error(), base::ErrUnsafePath)) return base::Wrap(ErrPath, "%w");
    return made.error();
  }
  // Again, so that a link planted while the folders were made is caught.
  return safePath(path);
}

base::Error writeAtomic(std::string_view path, std::string_view bytes) {
  if (base::Error err = safePath(path)) return err;
  base::Error err = base::AtomicWrite(path, bytes, 0600);
  if (err && base::Is(err, base::ErrUnsafePath)) return base::Wrap(ErrPath, "%w");
  return err;
}

base::Error checkFile(const base::Context& ctx, std::string_view path, int64_t size,
                      std::string_view digest) {
  if (base::Error err = ctx.Err()) return err;
  if (base::Error err = safePath(path)) return err;
  auto entry = queryEntry(path);
  if (!entry) return entry.error();
  if (!*entry) return base::OsErr("lstat", path, ENOENT);
  if ((*entry)->type() != fs::file_type::regular) {
    return base::Wrap(ErrPackage, "not a regular file: %w");
  }
  auto fd = base::OpenForReading(path);
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotRegularFile)) return base::Wrap(ErrPackage, "%w");
    if (base::Is(fd.error(), base::ErrUnsafePath)) return base::Wrap(ErrPath, "%w");
    return fd.error();
  }
  auto actual = base::FileSize(*fd);
  if (!actual) return actual.error();
  if (*actual != size) return base::Wrap(ErrPackage, "size differs: %w");
  base::Sha256Hasher hasher;
  std::string buffer(kBuffer, '\0');
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    auto n = base::ReadSome(*fd, buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    hasher.Update(std::string_view(buffer.data(), *n));
  }
  if (base::HexEncode(hasher.Final()) != digest)
    return base::Wrap(ErrPackage, "digest differs: %w");
  return {};
}

base::Result<std::string> Download(const base::Context& ctx, const UpdateClient* client,
                                   const std::string& folder, const ProgressFunc& progress,
                                   const VerifiedRelease& release) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (!release.valid()) return base::Fail(ErrSignature);
  if (base::Error err = ensureDirectory(folder)) return base::Fail(err);
  const std::string zip_path = join(folder, kPackageName);
  const std::string partial_path = join(folder, kPartialName);
  const std::string record_path = join(folder, kPartialRecordName);
  for (const std::string* p : {&zip_path, &partial_path, &record_path}) {
    if (base::Error err = safePath(*p)) return base::Fail(err);
  }

  const Release& r = release.release();
  const int64_t total = r.package_size;
  if (!checkFile(ctx, zip_path, total, r.package_sha256)) return zip_path;

  UpdateClient own;
  if (client == nullptr) {
    own = HTTPClient(release.policy());
    client = &own;
  }
  const std::string digest = base::Sha256Hex(release.json());

  auto dropPartial = [&] {
    removeFile(partial_path);
    removeFile(record_path);
  };

  // The resume offset: the partial file's size when its record proves it belongs to this
  // descriptor and a strong tag can vouch for it.
  int64_t offset = 0;
  PartialMetadata record;
  {
    std::optional<PartialMetadata> kept = readRecord(record_path);
    auto entry = queryEntry(partial_path);
    int64_t have = -1;
    if (entry && *entry && (*entry)->type() == fs::file_type::regular) {
      std::error_code ec;
      auto n = fs::file_size(fs::path(partial_path), ec);
      if (!ec) have = static_cast<int64_t>(n);
    }
    if (kept && have >= 0 && have < total && kept->descriptor_sha256 == digest &&
        kept->size == total && strongETag(kept->etag)) {
      offset = have;
      record = *kept;
    } else {
      dropPartial();
    }
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    // State of this attempt, shared with the body sink.
    Verdict verdict = Verdict::kPending;
    base::Error refusal;  // why the head was refused (verdict kRefused)
    base::UniqueFd out;
    int64_t copied = 0;
    int64_t limit = 0;  // bytes this answer may bring: the rest of the package plus one
    std::string answer_etag;

    // Steps taken once the answer's head is known: judge it, then open the partial file.
    auto begin = [&](const http::Response& head) -> base::Error {
      const std::string coding = singleHeader(head, "Content-Encoding");
      if (!coding.empty() && !base::EqualAsciiFold(coding, "identity")) {
        dropPartial();
        verdict = Verdict::kRefused;
        return refusal = base::Wrap(ErrPackage, "content coding refused: %w");
      }
      if (head.status == 200) {
        dropPartial();
        offset = 0;
      } else if (head.status == 206) {
        bool ok = false;
        if (offset > 0 && singleHeader(head, "ETag") == record.etag) {
          static const std::regex range("^bytes ([0-9]+)-([0-9]+)/([0-9]+)$");
          std::smatch m;
          const std::string cr = singleHeader(head, "Content-Range");
          if (std::regex_match(cr, m, range)) {
            auto first = parseDecimal(m[1].str());
            auto last = parseDecimal(m[2].str());
            auto complete = parseDecimal(m[3].str());
            ok = first && last && complete && *first == offset && *last < INT64_MAX &&
                 *last + 1 == total && *complete == total;
          }
        }
        if (!ok) {
          dropPartial();
          offset = 0;
          verdict = Verdict::kRetry;
          return refusal = base::Wrap(ErrPackage, "range answer refused: %w");
        }
      } else {
        verdict = Verdict::kRefused;
        return refusal = base::Wrap(ErrPackage, "unexpected status: %w");
      }
      const std::string length = singleHeader(head, "Content-Length");
      if (!length.empty()) {
        auto n = parseDecimal(length);
        if (!n || *n != total - offset) {
          dropPartial();
          verdict = Verdict::kRefused;
          return refusal = base::Wrap(ErrPackage, "length differs: %w");
        }
      }
      answer_etag = singleHeader(head, "ETag");
      record = PartialMetadata{digest, total, answer_etag};
      auto text = json::Encode(record);
      if (!text) return text.error();
      if (base::Error err = writeAtomic(record_path, *text)) return err;
      auto fd = base::OpenForAppend(partial_path, 0600);
      if (!fd) return fd.error();
      out = std::move(*fd);
      limit = total - offset + 1;
      verdict = Verdict::kWrite;
      return {};
    };

    http::Request request;
    request.method = "GET";
    request.url = r.package_url;
    request.headers.push_back({"Accept-Encoding", "identity"});
    if (offset > 0) {
      request.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
      request.headers.push_back({"If-Range", record.etag});
    }
    request.body_sink = [&](const http::Response& head, std::string_view chunk) -> base::Error {
      if (verdict == Verdict::kPending) {
        if (base::Error err = begin(head)) return err;
      }
      if (base::Error err = ctx.Err()) return err;
      // At most one byte beyond the package is taken: enough to tell that the body is too long.
      const size_t room = static_cast<size_t>(limit - copied);
      const std::string_view piece = chunk.substr(0, std::min(chunk.size(), room));
      if (base::Error err = base::WriteAll(out, piece)) return err;
      copied += static_cast<int64_t>(piece.size());
      if (progress) {
        progress(
            DownloadProgress{r.version, r.release_id, std::min(offset + copied, total), total});
      }
      if (copied >= limit) return base::Wrap(ErrPackage, "body longer than the package: %w");
      return {};
    };

    auto response = client->Do(ctx, std::move(request));
    if (!response && verdict == Verdict::kPending) {
      // Bytes in a content coding are no use for a resume either.
      if (base::Is(response.error(), ErrCodingRefused)) dropPartial();
      return base::Fail(response.error());
    }
    if (verdict == Verdict::kRetry) continue;
    if (verdict == Verdict::kRefused) return base::Fail(refusal);
    if (verdict == Verdict::kPending) {
      // An answer without a body: judge its head all the same.
      if (base::Error err = begin(*response)) {
        if (verdict == Verdict::kRetry) continue;
        return base::Fail(err);
      }
    }
    // The partial file is flushed and closed whatever the transfer's outcome, so that what
    // arrived can be resumed.
    base::Error copy_err = response ? base::Error() : response.error();
    base::Error sync_err = base::SyncFile(out);
    base::Error close_err = out.Close();
    if (copied >= limit) {
      dropPartial();
      return base::Fail(base::Wrap(ErrPackage, "body longer than the package: %w"));
    }
    if (copy_err) return base::Fail(copy_err);
    if (sync_err) return base::Fail(sync_err);
    if (close_err) return base::Fail(close_err);
    if (offset + copied < total) return base::Fail(base::Wrap(ErrPackage, "body too short: %w"));
    if (base::Error err = checkFile(ctx, partial_path, total, r.package_sha256)) {
      dropPartial();
      return base::Fail(err);
    }
    std::error_code ec;
    fs::rename(fs::path(partial_path), fs::path(zip_path), ec);
    if (ec) return base::Fail(base::OsErr("rename", partial_path, ec.value()));
    removeFile(record_path);
    return zip_path;
  }
  return base::Fail(base::Wrap(ErrPackage, "range answers refused twice: %w"));
}

}  // namespace quilo::update
