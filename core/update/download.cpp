#include "core/update/download.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/decimal.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"

namespace quilo::update {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBuffer = 65536;
constexpr size_t kMaxRecord = 4096;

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

namespace {

// The download folder's three files.
struct Files {
  std::string zip;
  std::string partial;
  std::string record;
};

void dropPartial(const Files& files) {
  removeFile(files.partial);
  removeFile(files.record);
}

// Where a download resumes: the partial file's size and the record that vouches for it, or 0.
struct Resume {
  int64_t offset = 0;
  PartialMetadata record;
};

// The resume offset: the partial file's size when its record proves it belongs to this
// descriptor and a strong tag can vouch for it. Anything else left behind is dropped.
Resume resumeOf(const Files& files, int64_t total, const std::string& digest) {
  std::optional<PartialMetadata> kept = readRecord(files.record);
  auto entry = queryEntry(files.partial);
  int64_t have = -1;
  if (entry && *entry && (*entry)->type() == fs::file_type::regular) {
    std::error_code ec;
    auto n = fs::file_size(fs::path(files.partial), ec);
    if (!ec) have = static_cast<int64_t>(n);
  }
  if (kept && have >= 0 && have < total && kept->descriptor_sha256 == digest &&
      kept->size == total && strongETag(kept->etag)) {
    return Resume{have, *kept};
  }
  dropPartial(files);
  return {};
}

// Whether a 206 answer continues the partial file: the tag it began with, and a range from the
// resume offset to the package's end.
bool rangeContinues(const http::Response& head, const Resume& resume, int64_t total) {
  if (resume.offset <= 0 || singleHeader(head, "ETag") != resume.record.etag) return false;
  static const std::regex range("^bytes ([0-9]+)-([0-9]+)/([0-9]+)$");
  std::smatch m;
  const std::string cr = singleHeader(head, "Content-Range");
  if (!std::regex_match(cr, m, range)) return false;
  auto first = base::ParseUint<int64_t>(m[1].str());
  auto last = base::ParseUint<int64_t>(m[2].str());
  auto complete = base::ParseUint<int64_t>(m[3].str());
  return first && last && complete && *first == resume.offset && *last < INT64_MAX &&
         *last + 1 == total && *complete == total;
}

// One GET of the package: the answer's head is judged once, then its body is appended to the
// partial file, at most one byte beyond the package.
class Attempt {
 public:
  Attempt(const base::Context& ctx, const Files& files, const Release& release,
          const std::string& digest, Resume& resume, const ProgressFunc& progress)
      : ctx_(ctx),
        files_(files),
        release_(release),
        digest_(digest),
        resume_(resume),
        progress_(progress) {}

  // The request, resuming at the offset when there is one; its sink feeds this attempt.
  http::Request request() {
    http::Request request;
    request.method = "GET";
    request.url = release_.package_url;
    request.headers.push_back({"Accept-Encoding", "identity"});
    if (resume_.offset > 0) {
      request.headers.push_back({"Range", "bytes=" + std::to_string(resume_.offset) + "-"});
      request.headers.push_back({"If-Range", resume_.record.etag});
    }
    request.body_sink = [this](const http::Response& head, std::string_view chunk) {
      return take(head, chunk);
    };
    return request;
  }

  // What the exchange's outcome makes of the download: its result, or nothing when the range
  // answer was refused and a whole download may be asked for instead.
  std::optional<base::Result<std::string>> conclude(const base::Result<http::Response>& response);

 private:
  base::Error begin(const http::Response& head);
  base::Error take(const http::Response& head, std::string_view chunk);
  base::Result<std::string> finish(base::Error copy_err);

  const base::Context& ctx_;
  const Files& files_;
  const Release& release_;
  const std::string& digest_;
  Resume& resume_;
  const ProgressFunc& progress_;
  Verdict verdict_ = Verdict::kPending;
  base::Error refusal_;  // why the head was refused (verdict kRefused or kRetry)
  base::UniqueFd out_;
  int64_t copied_ = 0;
  int64_t limit_ = 0;  // bytes this answer may bring: the rest of the package plus one
};

// Judges the answer's head, then writes the resume record and opens the partial file.
base::Error Attempt::begin(const http::Response& head) {
  const int64_t total = release_.package_size;
  const std::string coding = singleHeader(head, "Content-Encoding");
  if (!coding.empty() && !base::EqualAsciiFold(coding, "identity")) {
    dropPartial(files_);
    verdict_ = Verdict::kRefused;
    return refusal_ = base::Wrap(ErrPackage, "content coding refused: %w");
  }
  if (head.status == 200) {
    dropPartial(files_);
    resume_.offset = 0;
  } else if (head.status == 206) {
    if (!rangeContinues(head, resume_, total)) {
      dropPartial(files_);
      resume_.offset = 0;
      verdict_ = Verdict::kRetry;
      return refusal_ = base::Wrap(ErrPackage, "range answer refused: %w");
    }
  } else {
    verdict_ = Verdict::kRefused;
    return refusal_ = base::Wrap(ErrPackage, "unexpected status: %w");
  }
  const std::string length = singleHeader(head, "Content-Length");
  if (!length.empty()) {
    auto n = base::ParseUint<int64_t>(length);
    if (!n || *n != total - resume_.offset) {
      dropPartial(files_);
      verdict_ = Verdict::kRefused;
      return refusal_ = base::Wrap(ErrPackage, "length differs: %w");
    }
  }
  resume_.record = PartialMetadata{digest_, total, singleHeader(head, "ETag")};
  auto text = json::Encode(resume_.record);
  if (!text) return text.error();
  if (base::Error err = writeAtomic(files_.record, *text)) return err;
  auto fd = base::OpenForAppend(files_.partial, 0600);
  if (!fd) return fd.error();
  out_ = std::move(*fd);
  limit_ = total - resume_.offset + 1;
  verdict_ = Verdict::kWrite;
  return {};
}

// The body sink: one piece of the answer's body.
base::Error Attempt::take(const http::Response& head, std::string_view chunk) {
  if (verdict_ == Verdict::kPending) {
    if (base::Error err = begin(head)) return err;
  }
  if (base::Error err = ctx_.Err()) return err;
  // At most one byte beyond the package is taken: enough to tell that the body is too long.
  const size_t room = static_cast<size_t>(limit_ - copied_);
  const std::string_view piece = chunk.substr(0, std::min(chunk.size(), room));
  if (base::Error err = base::WriteAll(out_, piece)) return err;
  copied_ += static_cast<int64_t>(piece.size());
  const int64_t total = release_.package_size;
  if (progress_) {
    progress_(DownloadProgress{release_.version, release_.release_id,
                               std::min(resume_.offset + copied_, total), total});
  }
  if (copied_ >= limit_) return base::Wrap(ErrPackage, "body longer than the package: %w");
  return {};
}

std::optional<base::Result<std::string>> Attempt::conclude(
    const base::Result<http::Response>& response) {
  if (!response && verdict_ == Verdict::kPending) {
    // Bytes in a content coding are no use for a resume either.
    if (base::Is(response.error(), ErrCodingRefused)) dropPartial(files_);
    return base::Fail(response.error());
  }
  if (verdict_ == Verdict::kRetry) return std::nullopt;
  if (verdict_ == Verdict::kRefused) return base::Fail(refusal_);
  if (verdict_ == Verdict::kPending) {
    // An answer without a body: judge its head all the same.
    if (base::Error err = begin(*response)) {
      if (verdict_ == Verdict::kRetry) return std::nullopt;
      return base::Fail(err);
    }
  }
  return finish(response ? base::Error() : response.error());
}

// The partial file is flushed and closed whatever the transfer's outcome, so that what arrived
// can be resumed; a complete one that passes its check becomes the package.
base::Result<std::string> Attempt::finish(base::Error copy_err) {
  const int64_t total = release_.package_size;
  base::Error sync_err = base::SyncFile(out_);
  base::Error close_err = out_.Close();
  if (copied_ >= limit_) {
    dropPartial(files_);
    return base::Fail(base::Wrap(ErrPackage, "body longer than the package: %w"));
  }
  if (copy_err) return base::Fail(copy_err);
  if (sync_err) return base::Fail(sync_err);
  if (close_err) return base::Fail(close_err);
  if (resume_.offset + copied_ < total) {
    return base::Fail(base::Wrap(ErrPackage, "body too short: %w"));
  }
  if (base::Error err = checkFile(ctx_, files_.partial, total, release_.package_sha256)) {
    dropPartial(files_);
    return base::Fail(err);
  }
  std::error_code ec;
  fs::rename(fs::path(files_.partial), fs::path(files_.zip), ec);
  if (ec) return base::Fail(base::OsErr("rename", files_.partial, ec.value()));
  removeFile(files_.record);
  return files_.zip;
}

}  // namespace

base::Result<std::string> Download(const base::Context& ctx, const UpdateClient* client,
                                   const std::string& folder, const ProgressFunc& progress,
                                   const VerifiedRelease& release) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (!release.valid()) return base::Fail(ErrSignature);
  if (base::Error err = ensureDirectory(folder)) return base::Fail(err);
  const Files files{base::JoinPath(folder, kPackageName), base::JoinPath(folder, kPartialName),
                    base::JoinPath(folder, kPartialRecordName)};
  for (const std::string* p : {&files.zip, &files.partial, &files.record}) {
    if (base::Error err = safePath(*p)) return base::Fail(err);
  }

  const Release& r = release.release();
  if (!checkFile(ctx, files.zip, r.package_size, r.package_sha256)) return files.zip;

  UpdateClient own;
  if (client == nullptr) {
    own = HTTPClient(release.policy());
    client = &own;
  }
  const std::string digest = base::Sha256Hex(release.json());
  Resume resume = resumeOf(files, r.package_size, digest);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Attempt a(ctx, files, r, digest, resume, progress);
    if (auto result = a.conclude(client->Do(ctx, a.request()))) return std::move(*result);
  }
  return base::Fail(base::Wrap(ErrPackage, "range answers refused twice: %w"));
}

}  // namespace quilo::update
