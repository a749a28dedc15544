#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "core/errors.h"
#include "core/text.h"

namespace tavllm::fs {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error close() gave, if any (0 when none).
  int close_now() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes all of `data`, retrying short writes and EINTR. Returns 0 or errno.
int write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// A name no other writer in this or another process picks at the same time:
// the pid, a process-wide counter and the clock. O_EXCL catches the rest.
std::string temp_name_for(const std::string& target_name) {
  static std::atomic<unsigned long> counter{0};
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return "." + target_name + ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1)) + "." + std::to_string(ticks & 0xffffff);
}

bool is_abs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// posixpath.split: head keeps its slashes only when it is nothing but slashes.
std::pair<std::string, std::string> split(std::string_view p) {
  size_t i = p.rfind('/');
  size_t cut = i == std::string_view::npos ? 0 : i + 1;
  std::string head(p.substr(0, cut));
  std::string tail(p.substr(cut));
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return {head, tail};
}

std::string current_dir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

std::optional<std::string> read_link(const std::string& p) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// The non-strict realpath walk: `seen` maps a symlink to its resolution, or
// to nullopt while it is being resolved (meeting it again then is a loop).
// Returns the path so far and whether it resolved without a loop.
std::pair<std::string, bool> join_real_path(std::string path, std::string_view rest,
                                            std::map<std::string, std::optional<std::string>>& seen) {
  if (is_abs(rest)) {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!path.empty()) {
        auto [head, tail] = split(path);
        path = head;
        if (tail == "..") path = join(join(path, ".."), "..");
      } else {
        path = "..";
      }
      continue;
    }
    std::string newpath = join(path, name);
    struct stat st;
    bool is_link = ::lstat(newpath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (!is_link) {
      path = newpath;
      continue;
    }
    auto it = seen.find(newpath);
    if (it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      return {join(newpath, rest), false};  // a symlink loop
    }
    auto target = read_link(newpath);
    if (!target) {  // vanished or unreadable: keep the name as it is
      path = newpath;
      continue;
    }
    seen[newpath] = std::nullopt;
    auto [resolved, ok] = join_real_path(path, *target, seen);
    if (!ok) return {join(resolved, rest), false};
    path = resolved;
    seen[newpath] = path;
  }
  return {path, true};
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view data) {
  const std::string target = path.string();
  std::string folder = path.parent_path().string();
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    throw IoError("Cannot write " + target + ": not a file name");
  }
  if (folder.empty()) folder = ".";

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder + "/" + temp_name_for(name);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw IoError("Cannot write " + target + ": " + errno_text(errno));

  Fd file(fd);
  int err = write_all(file.get(), data);
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  int close_err = file.close_now();
  if (err == 0) err = close_err;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    throw IoError("Cannot write " + target + ": " + errno_text(err));
  }
  // Make the rename itself durable; a failure here loses nothing already
  // visible, so it is not reported.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string read_text_file(const std::filesystem::path& path, size_t max_bytes) {
  const std::string bytes = read_file(path, max_bytes);
  if (!text::is_valid_utf8(bytes)) throw DecodingError("File '" + path.string() + "' is not valid UTF-8");
  if (bytes.find('\r') == std::string::npos) return bytes;
  return normalize_line_endings(bytes);
}

std::string read_file(const std::filesystem::path& path, size_t max_bytes) {
  const std::string name = path.string();
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files
  // ignore the flag.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) throw NotFoundError("No such file: " + name);
    throw IoError("Cannot open " + name + ": " + errno_text(err));
  }
  Fd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) throw IoError("Cannot read " + name + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) throw IoError("Cannot read " + name + ": not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    throw IoError("Cannot read " + name + ": file holds more than " + std::to_string(max_bytes) +
                  " bytes");
  }

  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("Cannot read " + name + ": " + errno_text(errno));
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (static_cast<size_t>(n) > max_bytes - out.size()) {
      throw IoError("Cannot read " + name + ": file holds more than " + std::to_string(max_bytes) +
                    " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string basename(std::string_view path) {
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string stem(std::string_view path) {
  std::string base = basename(path);
  // The extension starts at the last dot, unless every character before it
  // is a dot too (".bashrc", "..x" have none).
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return base;
  if (base.find_first_not_of('.') >= dot) return base;
  return base.substr(0, dot);
}

std::string parent(std::string_view path) { return split(path).first; }

std::string lexical_parent(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view comp = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (!comp.empty() && comp != ".") parts.push_back(comp);
  }
  if (!parts.empty()) parts.pop_back();
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  // POSIX lets exactly two leading slashes mean something else; three or
  // more collapse to one.
  size_t initial = 0;
  if (path.starts_with('/')) initial = (path.starts_with("//") && !path.starts_with("///")) ? 2 : 1;
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view comp = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp != ".." || (initial == 0 && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
      parts.push_back(comp);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out(initial, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  if (is_abs(b)) return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string resolve(std::string_view path) {
  std::map<std::string, std::optional<std::string>> seen;
  std::string resolved = join_real_path("", path, seen).first;
  if (!is_abs(resolved)) resolved = join(current_dir(), resolved);
  return normalize(resolved);
}

}  // namespace tavllm::fs
