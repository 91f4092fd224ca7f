/*
 * Builds a blueprint package as a ZIP archive in memory and brings such a package back into the
 * library. Building reads the document, collects the image paths its nodes name, and adds the
 * thumbnail and the images it finds before the entries are deflated in parallel. Importing goes in
 * two steps: the archive is first read whole into memory under the limits, then images are placed,
 * node paths are adjusted and the library's files are written. Opened archives can borrow their
 * caller's bytes, so those must stay alive as long as the handle.
 */
#include "blueprint/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

#include "common/outside_json.h"
#include "common/text.h"
#include "common/zip_read.h"
#include "store/atomic_write.h"
#include "store/path_guard.h"

namespace blueprint {

using vorelin::err;
using vorelin::fill;
using vorelin::os_error_text;
using vorelin::path_text;
using vorelin::Result;

namespace {

constexpr const char* kImagesPrefix = "images/";
constexpr const char* kOriginalsPrefix = "images/original/";
// 1980-01-01 00:00:00, the earliest time a ZIP entry can carry.
constexpr zip_uint16_t kDosTime = 0;
// The fields are years since 1980, month and day. With a fixed date the time of packing does not
// show in the bytes.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// A regular file with mode 0644; Unix modes go into the upper 16 bits of an entry's external
// attributes, hence the shift where it is used.
constexpr zip_uint32_t kEntryMode = 0100644;

// Paths may come with backslashes, from a document or from an archive. Prefix tests and name
// comparisons all run on the form made here, so that "images\a.png" and "images/a.png" are one
// image.
std::string slashes(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A file's bytes, reading at most limit + 1 of them whatever size the file
// reports; `too_large` when there were more than `limit`.
struct Bounded {
  std::string bytes;
  bool too_large = false;
};

Result<Bounded> read_file_bounded(const fs::path& path, uint64_t limit) {
  // O_NONBLOCK keeps the open from waiting forever on a named pipe that nobody writes to.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // st starts zeroed, so after a failed fstat the directory test is false and errno is used. The
    // value is kept before close, which may change it.
    int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  Bounded out;
  // The one byte more tells a full file from one that is too large: with a limit of 10, a file of
  // 10 bytes ends at 10, while a longer one reaches 11.
  uint64_t want = limit + 1;
  // The reported size is only a hint for the reservation. It is capped, so a huge or wrong size
  // cannot claim more memory than the limit allows.
  out.bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)), want)));
  char buf[64 * 1024];
  while (out.bytes.size() < want) {
    size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - out.bytes.size()));
    ssize_t n = ::read(fd, buf, ask);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.bytes.size() > limit) {
    out.too_large = true;
    out.bytes.clear();
  }
  return out;
}

// Links are not followed, so one that leads nowhere still counts as an entry and its name is not
// taken for free.
bool exists_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Whether the file at `p` holds exactly `bytes`; a file that cannot be read
// counts as different.
bool same_contents(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(p, ec))) return false;
  auto size = fs::file_size(p, ec);
  // Comparing sizes first spares reading files that cannot match. Should the file grow afterwards,
  // the bounded read reports it as too large and it counts as different.
  if (ec || size != bytes.size()) return false;
  auto read = read_file_bounded(p, bytes.size());
  return read && !read->too_large && read->bytes == bytes;
}

Result<Json> parse_document(const std::string& text) {
  auto doc = vorelin::parse_outside_json(text);
  if (!doc) return err(fill("蓝图数据格式损坏: {}", doc.error()));
  return doc;
}

// Runs work(0) … work(count - 1) on up to `threads` threads, this one
// among them; returns once all are done. Fewer threads when no more can be
// started.
void for_each_parallel(size_t count, size_t threads, const std::function<void(size_t)>& work) {
  // Each index is handed out once by the shared counter, so work can write to a slot of its own
  // without a lock. An exception leaving work on a worker would end the process, so failures have
  // to be stored in those slots.
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t k = next++; k < count; k = next++) work(k);
  };
  std::vector<std::thread> workers;
  // Counting starts at 1 because the calling thread takes part too: 3 items on up to 8 threads
  // start 2 workers.
  for (size_t t = 1; t < std::min(threads, count); ++t) {
    try {
      workers.emplace_back(run);
    } catch (const std::system_error&) {
      // The threads already running take over the remaining indexes, so nothing is skipped.
      break;
    }
  }
  run();
  // The workers use the counter and the callable by reference, so they must all end before this
  // function returns.
  for (auto& w : workers) w.join();
}

// The archive of `count` entries, in that order, as bytes: entry i is named
// names[i] and read from source(z, i), deflated unless it comes deflated.
Result<std::string> write_archive(const std::vector<std::string>& names,
                                  const std::function<zip_source_t*(zip_t*, size_t)>& source) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!out) {
    std::string text = vorelin::zip_reason(&ze);
    zip_error_fini(&ze);
    return err(fill("打包失败: {}", text));
  }
  // Closing or discarding the archive gives up one reference to the output. This second one keeps
  // it alive, so the finished bytes can be read from it afterwards.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  if (!z) {
    std::string text = vorelin::zip_reason(&ze);
    zip_error_fini(&ze);
    zip_source_free(out);
    return err(fill("打包失败: {}", text));
  }
  zip_error_fini(&ze);
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    zip_source_t* src = source(z, k);
    // Adding passes the source to the archive only on success; after a failure it still belongs to
    // this function and is freed on the next line.
    zip_int64_t i = src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (i < 0 && src) zip_source_free(src);
    // Stops at the first step that fails, so the archive's error text is the one for that step. An
    // entry whose source already delivers deflated data is stored as it comes.
    bool ok = i >= 0 && zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0) == 0 &&
              zip_file_set_dostime(z, static_cast<zip_uint64_t>(i), kDosTime, kDosDate, 0) == 0 &&
              zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, kEntryMode << 16) == 0;
    if (!ok) {
      std::string text = vorelin::zip_archive_reason(z);
      // Discarding drops the archive without writing it, but the text must be taken from it first.
      zip_discard(z);
      zip_source_free(out);
      return err(fill("写入包内 {} 失败: {}", name, text));
    }
  }
  // The sources are read only now, so whatever they point to has to stay alive until this call
  // returns. A failed close leaves the archive open, and it must still be discarded.
  if (zip_close(z) != 0) {
    std::string text = vorelin::zip_archive_reason(z);
    zip_discard(z);
    zip_source_free(out);
    return err(fill("打包失败: {}", text));
  }
  std::string bytes;
  zip_stat_t st;
  zip_stat_init(&st);
  // The archive is closed but its output is still held, and it is opened again here to copy the
  // finished bytes out.
  bool ok = zip_source_stat(out, &st) == 0 && zip_source_open(out) == 0;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.size));
    zip_int64_t n = zip_source_read(out, bytes.data(), bytes.size());
    ok = n == static_cast<zip_int64_t>(bytes.size());
    zip_source_close(out);
  }
  // The error belongs to the source, so its text is made before the source is freed.
  std::string text = ok ? "" : vorelin::zip_reason(zip_source_error(out));
  zip_source_free(out);
  if (!ok) return err(fill("打包失败: {}", text));
  return bytes;
}

using Entries = std::vector<std::pair<std::string, std::string_view>>;

std::vector<std::string> names_of(const Entries& entries) {
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.first);
  return names;
}

// The archive of the given entries, each deflated in turn.
Result<std::string> write_zip_serial(const Entries& entries) {
  // The 0 at the end leaves the bytes with the caller: libzip neither copies nor frees them, and
  // they must last until the archive is closed.
  return write_archive(names_of(entries), [&](zip_t* z, size_t k) {
    return zip_source_buffer(z, entries[k].second.data(), entries[k].second.size(), 0);
  });
}

constexpr size_t kMaxDeflateThreads = 8;
// Writing images is mostly waiting for the disk to keep them.
constexpr size_t kImageWriteThreads = 8;

// Deflating is most of a package's time: each entry is deflated on a worker
// into an archive of its own, and those deflated bytes are then copied in
// as they stand, so the archive is the one write_zip_serial makes.
Result<std::string> write_zip(const Entries& entries) {
  // With fewer than two entries there is nothing to share out, and deflating directly saves the
  // copying step.
  if (entries.size() < 2) return write_zip_serial(entries);
  // One slot for each entry, sized beforehand, so workers fill different elements and the vector
  // never moves.
  std::vector<std::optional<Result<std::string>>> parts(entries.size());
  // hardware_concurrency may answer 0 when the number is unknown, which max turns into 1; a
  // machine with 16 gets the cap of 8.
  for_each_parallel(entries.size(), std::min<size_t>(kMaxDeflateThreads, std::max(1u, std::thread::hardware_concurrency())),
                    [&](size_t k) { parts[k] = write_zip_serial({entries[k]}); });

  // These archives read from `parts` in place and are themselves read while the final archive
  // closes, so both must last until the return below.
  std::vector<ZipHandle> singles;
  for (auto& part : parts) {
    // Errors are looked at in entry order, so the one reported does not depend on which worker
    // finished first.
    if (!*part) return part->take_error();
    auto z = open_package_bytes(**part);
    if (!z) return err(fill("打包失败: {}", z.error()));
    singles.push_back(std::move(*z));
  }
  return write_archive(names_of(entries), [&](zip_t* z, size_t k) {
    // Each part holds a single entry, hence index 0. The compressed flag takes its deflated bytes
    // without inflating them, and 0 with -1 means from the start to the end.
    return zip_source_zip(z, singles[k].get(), 0, ZIP_FL_COMPRESSED, 0, -1);
  });
}

// Reads one entry whole, at most `limit` bytes inflated; `total` counts
// every byte read from the package so far.
Result<std::string> read_entry(zip_t* z, zip_uint64_t index, const std::string& name, uint64_t limit, uint64_t& total,
                               const PackageLimits& limits) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return err(fill("读取包内条目失败: {}", vorelin::zip_archive_reason(z)));
  zip_stat_t st;
  zip_stat_init(&st);
  std::string bytes;
  // The size in the header is used only to reserve memory, capped at limit + 1; the loop below
  // counts what really arrives.
  if (zip_stat_index(z, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
    bytes.reserve(static_cast<size_t>(std::min<uint64_t>(st.size, limit + 1)));
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string text = vorelin::zip_file_reason(f);
      zip_fclose(f);
      return err(fill("读取 {} 失败: {}", name, text));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
    // Checked after every chunk of at most 64 KiB, so an entry that inflates far beyond its stated
    // size is stopped soon after it passes a limit. If both limits are passed, the entry's own is
    // reported.
    if (bytes.size() > limit || total > limits.max_total) {
      zip_fclose(f);
      if (bytes.size() > limit) return err(fill("蓝图包损坏: {} 解压后超过 {} 上限", name, size_limit_text(limit)));
      return err(fill("蓝图包损坏: 解压后总量超过 {} 上限", size_limit_text(limits.max_total)));
    }
  }
  zip_fclose(f);
  return bytes;
}

// `write` tells a new file from one that already holds the same bytes and is merely pointed to.
struct Placement {
  std::string name;
  bool write = false;
};

// The images an import is about to write: name → bytes.
using Planned = std::map<std::string, const std::string*>;

// Where an image entry goes: its own name when free or already holding the
// same bytes, else the first of name_1 … name_9999 that is. A name planned
// for writing counts as a file holding the planned bytes.
Result<Placement> place_image(const fs::path& folder, const std::string& name, const std::string& bytes,
                              const Planned& planned) {
  // Three outcomes: an error for a name the path check refuses, a placement, or an empty optional
  // when the name is held by other bytes and the next one should be tried.
  auto consider = [&](const std::string& candidate) -> Result<std::optional<Placement>> {
    auto p = store::join_relative(folder, candidate);
    if (!p) return p.take_error();
    // Planned files are not on disk yet, so looking only there would give the same name to two
    // different images.
    if (auto it = planned.find(candidate); it != planned.end()) {
      if (*it->second == bytes) return std::optional<Placement>(Placement{candidate, false});
      return std::optional<Placement>();
    }
    if (!exists_entry(*p)) return std::optional<Placement>(Placement{candidate, true});
    if (same_contents(*p, bytes)) return std::optional<Placement>(Placement{candidate, false});
    return std::optional<Placement>();
  };
  auto own = consider(name);
  if (!own) return own.take_error();
  if (*own) return **own;
  // For "images/original/a.b.png" the folder part is "images/original/", the stem "a.b" and the
  // extension ".png", so the first alternative is "images/original/a.b_1.png". A dot at the very
  // start belongs to the stem and begins no extension.
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string file = name.substr(dir.size());
  size_t dot = file.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
  std::string ext = file.substr(stem.size());
  for (int i = 1; i <= 9999; ++i) {
    auto found = consider(fill("{}{}_{}{}", dir, stem, i, ext));
    if (!found) return found.take_error();
    if (*found) return **found;
  }
  return err(fill("图片重名过多，无法安置: {}", name));
}

}  // namespace

// Whole multiples of kMiB are shown in MiB, anything else in bytes: 2 * kMiB reads "2 MiB", while
// one byte more is written out in full.
std::string size_limit_text(uint64_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return fill("{} MiB", bytes / kMiB);
  return fill("{} 字节", bytes);
}

std::vector<std::string> collect_images(const Json& doc) {
  std::vector<std::string> out;
  if (!has_node_array(doc)) return out;
  for (const auto& node : doc["graph"]["nodes"]) {
    // Nodes or paths of an unexpected kind are passed over, not treated as errors.
    if (!node.is_object()) continue;
    for (const char* key : {"imagePath", "imageOriginalPath"}) {
      auto it = node.find(key);
      if (it == node.end() || !it->is_string()) continue;
      std::string rel = slashes(it->get<std::string>());
      if (rel.size() < 7 || !rel.starts_with(kImagesPrefix)) continue;
      // Keeps the order of first mention and drops repeats, so an image shared by several nodes is
      // packed once.
      if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(std::move(rel));
    }
  }
  return out;
}

bool is_placeable_image(std::string_view name) {
  std::string_view file;
  // The longer prefix must be tried first because it also starts with "images/". The other way
  // round, "images/original/a.png" would leave "original/a.png" and be refused for its slash.
  if (name.starts_with(kOriginalsPrefix))
    file = name.substr(std::string_view(kOriginalsPrefix).size());
  else if (name.starts_with(kImagesPrefix))
    file = name.substr(std::string_view(kImagesPrefix).size());
  else
    return false;
  // Only a plain file directly in one of the two folders qualifies; a further folder or a bare
  // prefix does not.
  if (file.empty() || file.find('/') != std::string_view::npos) return false;
  for (unsigned char c : file)
    if (c < 0x20 || c == 0x7f) return false;
  return vorelin::is_valid_utf8(file) && store::is_image_ext(fs::path(std::string(file)));
}

// Code that indexes doc["graph"]["nodes"] relies on this having answered true. On a const
// document, indexing a missing key is undefined.
bool has_node_array(const Json& doc) {
  if (!doc.is_object()) return false;
  auto g = doc.find("graph");
  if (g == doc.end() || !g->is_object()) return false;
  auto n = g->find("nodes");
  return n != g->end() && n->is_array();
}

Result<PackOutcome> build_package(const fs::path& library, const std::string& id, const PackageLimits& limits) {
  auto too_big = [](const std::string& what, uint64_t limit) {
    return err(fill("打包失败: {} 超过 {} 上限", what, size_limit_text(limit)));
  };
  // The id goes into the file name unchecked here, so callers must pass one that
  // check_blueprint_id has accepted.
  auto text = read_file_bounded(library / (id + ".json"), limits.max_document);
  if (!text) return err(fill("读取蓝图数据失败: {}", text.error()));
  if (text->too_large) return too_big(kDocumentEntry, limits.max_document);
  auto doc = parse_document(text->bytes);
  if (!doc) return doc.take_error();
  if (!has_node_array(*doc)) return err("蓝图数据缺少 graph.nodes");
  auto wanted = collect_images(*doc);
  auto images = store::images_dir();
  if (!images) return images.take_error();

  PackOutcome outcome;
  uint64_t total = text->bytes.size();
  // Owns the bytes that the entry list later points into. It must be complete before that list is
  // built, since growing would move the strings.
  std::vector<std::pair<std::string, std::string>> held;  // thumbnail and images
  fs::path thumb = library / (id + ".webp");
  std::error_code ec;
  // A missing thumbnail is simply left out. A link that leads nowhere counts as present, so the
  // read below fails and the packing with it.
  if (exists_entry(thumb) && !fs::is_directory(fs::status(thumb, ec))) {
    auto bytes = read_file_bounded(thumb, limits.max_image);
    if (!bytes) return err(fill("读取缩略图失败: {}", bytes.error()));
    if (bytes->too_large) return too_big(kThumbnailEntry, limits.max_image);
    total += bytes->bytes.size();
    held.emplace_back(kThumbnailEntry, std::move(bytes->bytes));
  }
  for (auto& rel : wanted) {
    auto path = store::join_relative(*images, rel);
    if (!path) return path.take_error();
    // A missing image does not stop the packing: its path is listed in the outcome and the node
    // keeps pointing to it. An image that is there but cannot be read is an error.
    if (!exists_entry(*path) || fs::is_directory(fs::status(*path, ec))) {
      outcome.images_missing.push_back(rel);
      continue;
    }
    auto bytes = read_file_bounded(*path, limits.max_image);
    if (!bytes) return err(fill("读取图片 {} 失败: {}", rel, bytes.error()));
    if (bytes->too_large) return too_big(rel, limits.max_image);
    total += bytes->bytes.size();
    held.emplace_back(rel, std::move(bytes->bytes));
    ++outcome.images_copied;
  }
  // The 1 stands for the document, which is not in `held`.
  if (held.size() + 1 > limits.max_entries) return err(fill("打包失败: 条目超过 {} 个", limits.max_entries));
  if (total > limits.max_total) return too_big("包内文件总量", limits.max_total);

  Entries entries;
  // The document is the first entry, followed by the thumbnail if there is one and then the images
  // in the order the nodes name them.
  entries.emplace_back(kDocumentEntry, text->bytes);
  for (auto& [name, bytes] : held) entries.emplace_back(name, bytes);
  auto zip = write_zip(entries);
  if (!zip) return zip.take_error();
  outcome.bytes = std::move(*zip);
  return outcome;
}

Result<ZipHandle> open_package_file(const fs::path& path) {
  auto z = vorelin::open_zip_for_reading(path, "打开蓝图包失败", "蓝图包损坏");
  if (!z) return z.take_error();
  return ZipHandle(*z);
}

// The bytes are neither copied nor owned, so the caller has to keep them unchanged while the
// handle is in use.
Result<ZipHandle> open_package_bytes(std::string_view bytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  if (!z) {
    std::string text = vorelin::zip_reason(&ze);
    zip_error_fini(&ze);
    // A failed open leaves the source with this function; after a successful one the archive owns
    // it.
    if (src) zip_source_free(src);
    return err(fill("蓝图包损坏: {}", text));
  }
  zip_error_fini(&ze);
  return ZipHandle(z);
}

Result<PackageContents> read_package(zip_t* z, const PackageLimits& limits) {
  zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return err(fill("蓝图包损坏: {}", vorelin::zip_archive_reason(z)));
  // Counts every entry of the archive, including folders and those skipped below.
  if (static_cast<uint64_t>(count) > limits.max_entries)
    return err(fill("蓝图包损坏: 条目超过 {} 个上限", limits.max_entries));
  PackageContents out;
  // Runs across all entries, so many entries within their own limit still cannot exceed the total
  // together.
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    // A name that is UTF-8 is taken as it stands (control characters stay
    // visible to the checks); another is read as the ZIP format's old code page.
    const char* raw = zip_get_name(z, i, ZIP_FL_ENC_RAW);
    if (raw && !vorelin::is_valid_utf8(raw)) raw = zip_get_name(z, i, 0);
    if (!raw) return err(fill("读取包内条目失败: {}", vorelin::zip_archive_reason(z)));
    std::string name = slashes(raw);
    // Folder entries end in a slash, and macOS puts its extra metadata under __MACOSX/.
    if (name.ends_with('/') || name.starts_with("__MACOSX/")) continue;
    bool document = name == kDocumentEntry;
    bool thumbnail = name == kThumbnailEntry;
    // Entries under other names are ignored without being inflated, so they do not count toward
    // the total.
    if (!document && !thumbnail && !is_placeable_image(name)) continue;
    auto bytes = read_entry(z, i, name, document ? limits.max_document : limits.max_image, total, limits);
    if (!bytes) return bytes.take_error();
    if (document) {
      if (!vorelin::is_valid_utf8(*bytes)) return err(fill("读取 {} 失败: 不是 UTF-8 文本", name));
      out.document = std::move(*bytes);
    } else if (thumbnail) {
      out.thumbnail = std::move(*bytes);
    } else {
      // If a name comes twice, the later bytes replace the earlier ones in place, so each name
      // appears once in the list. The document and the thumbnail follow the same rule by
      // assignment.
      auto same = std::find_if(out.images.begin(), out.images.end(), [&](auto& e) { return e.first == name; });
      if (same != out.images.end())
        same->second = std::move(*bytes);
      else
        out.images.emplace_back(std::move(name), std::move(*bytes));
    }
  }
  return out;
}

// Works in the order check, place, write images, write document, write thumbnail. The data file is
// written only after all image writes have succeeded, so it never names an image whose write
// failed.
Result<Json> import_package(const PackageContents& contents, const fs::path& library, const std::string& id,
                            const std::optional<std::string>& cloud_id) {
  if (!contents.document) return err("蓝图包缺少 blueprint.json");
  auto parsed = parse_document(*contents.document);
  if (!parsed) return parsed.take_error();
  Json& doc = *parsed;
  if (!has_node_array(doc)) return err("蓝图数据缺少 graph.nodes");
  auto images = store::images_dir();
  if (!images) return images.take_error();
  // Every name is checked before the first file is written.
  for (auto& [name, bytes] : contents.images)
    if (auto p = store::join_relative(*images, name); !p) return p.take_error();

  // Every place is decided first, then the new files are written side by
  // side: each waits for the disk on its own, and the waits overlap.
  std::map<std::string, std::string> renamed;
  // The plan and the write list point to the bytes inside `contents`, which stays unchanged for
  // the whole call.
  Planned planned;
  std::vector<std::pair<fs::path, const std::string*>> writes;
  uint64_t reused = 0;
  for (auto& [name, bytes] : contents.images) {
    // Earlier decisions count for later names. If a.png is taken on disk and moves to a_1.png, the
    // package's own, different a_1.png then finds that name planned and becomes a_1_1.png.
    auto placed = place_image(*images, name, bytes, planned);
    if (!placed) return placed.take_error();
    if (placed->write) {
      auto path = store::join_relative(*images, placed->name);
      if (!path) return path.take_error();
      planned[placed->name] = &bytes;
      writes.emplace_back(std::move(*path), &bytes);
    } else {
      // Nothing is written for these, because a file on disk or one already planned holds the same
      // bytes.
      ++reused;
    }
    if (placed->name != name) renamed[name] = placed->name;
  }
  // One slot for each write, filled by whichever thread runs it; the first failure in list order
  // is returned.
  std::vector<std::optional<Result<void>>> written(writes.size());
  for_each_parallel(writes.size(), kImageWriteThreads,
                    [&](size_t k) { written[k] = store::write_bytes_new(writes[k].first, *writes[k].second); });
  for (auto& w : written)
    if (!*w) return w->take_error();
  const uint64_t copied = writes.size();

  uint64_t now = vorelin::unix_now_ms();
  auto meta = doc.find("meta");
  // A document without a meta object gets none. An existing createdAt is kept, while id and
  // updatedAt are always replaced.
  if (meta != doc.end() && meta->is_object()) {
    (*meta)["id"] = id;
    (*meta)["updatedAt"] = now;
    if (!meta->contains("createdAt")) (*meta)["createdAt"] = now;
    if (cloud_id && !cloud_id->empty()) (*meta)["cloudId"] = *cloud_id;
  }
  Json& graph = doc["graph"];
  // Only nodes whose image was moved to another name are changed.
  if (!renamed.empty()) {
    for (auto& node : graph["nodes"]) {
      if (!node.is_object()) continue;
      for (const char* key : {"imagePath", "imageOriginalPath"}) {
        auto it = node.find(key);
        if (it == node.end() || !it->is_string()) continue;
        // The lookup uses the slash form, like the names read from the archive, so a node written
        // with backslashes is matched too.
        auto to = renamed.find(slashes(it->get<std::string>()));
        if (to != renamed.end()) *it = to->second;
      }
    }
  }
  std::string text;
  // dump() throws on strings that are not valid UTF-8; the exception is turned into an error
  // before the data file is touched.
  try {
    text = doc.dump();
  } catch (const Json::exception& e) {
    return err(fill("序列化蓝图失败: {}", e.what()));
  }
  std::string data_file = id + ".json";
  if (auto w = store::write_file_atomic(library / data_file, text); !w) return w.take_error();
  // Stays null in the reply when the package has no thumbnail.
  Json thumb_file = nullptr;
  if (contents.thumbnail) {
    std::string name = id + ".webp";
    if (auto w = store::write_bytes_atomic(library / name, *contents.thumbnail); !w) return w.take_error();
    thumb_file = name;
  }
  auto connections = graph.find("connections");
  Json reply = Json::object();
  reply["ok"] = true;
  reply["id"] = id;
  reply["dataFile"] = data_file;
  reply["thumbFile"] = thumb_file;
  // The reply carries meta as it was just saved, with the new id and times, or null if the
  // document has none.
  auto final_meta = doc.find("meta");
  reply["meta"] = final_meta != doc.end() ? *final_meta : Json(nullptr);
  reply["nodeCount"] = graph["nodes"].size();
  // Connections are optional: if they are missing or no array, the count is 0 and the import still
  // succeeds.
  reply["connectionCount"] = connections != graph.end() && connections->is_array() ? connections->size() : 0;
  reply["imagesCopied"] = copied;
  reply["imagesReused"] = reused;
  return reply;
}

}  // namespace blueprint
