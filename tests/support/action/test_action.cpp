// A scripted action for tests. It reads "script" from its working folder, one step per line:
//   out HEX | err HEX        write these exact bytes to standard output / error
//   fill out|err N HEX       write N copies of the byte HEX
//   sleep MS                 sleep (on the process clock)
//   grandchild MS FILE       start a child that keeps standard output and error open for MS,
//                            writing its pid to FILE
//   closein                  close standard input unread
//   readin FILE              copy standard input to FILE
//   dump FILE                write the environment, open descriptors, SIGPIPE disposition,
//                            signal mask, process and group ids to FILE
//   pid FILE                 write our pid to FILE
//   waitfile FILE            wait (up to a minute) until FILE exists
//   killparent FILE          unless FILE exists: write it, then kill the parent with SIGKILL
//                            (the tool starts actions to die with it, so this ends here too)
//   catfile out|err FILE     copy FILE to standard output / error
//   lines out|err N HEX      write N lines, each the bytes HEX and a line feed
//   props N PREFIX [BYTES]   write N property lines: names PREFIX0.., values "v0".. (or, with
//                            BYTES, texts of that many "v")
//   ignoreterm               ignore SIGTERM
//   detached FILE            start a child that leaves our process group and session (setsid),
//                            writes its pid to FILE and waits for good
//   daemon FILE WAIT HEX     start a child that leaves our group and session, keeps standard
//                            output, writes its pid to FILE, waits until WAIT exists, then
//                            writes the bytes HEX to standard output
//   peek FILE                write what we can read of our parent's /proc environ and cmdline
//                            to FILE ("environ <bytes>" or "environ denied", NULs as blanks)
//   alone FILE               append our pid to FILE; for every other pid listed there that is
//                            still alive, append "<ours> <theirs>" to FILE.overlap (actions of
//                            one instance that ran at the same time)
//   outtoken HEX             write the bytes HEX to standard output, each "@TOKEN@" in them
//                            replaced by the access token of the context on standard input
//   exit CODE                end with CODE
// Without an exit step it ends with 0 after the last step.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/clock.hpp"

extern char** environ;

namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::string text = "test action: " + why + "\n";
  ssize_t ignored = ::write(2, text.data(), text.size());
  (void)ignored;
  std::_Exit(99);
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) Fail("write failed");
    done += static_cast<size_t>(n);
  }
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path + ".tmp", std::ios::binary);
  out << text;
  out.close();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

void Sleep(long ms) { zandrel::utils::Sleep(std::chrono::milliseconds(ms)); }

// Waits (up to a minute, on our own clock) until the file exists.
void WaitForFile(const std::string& file, int minutes = 1) {
  for (int i = 0; i < minutes * 6000 && !std::ifstream(file); ++i) Sleep(10);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether `pid` runs (a zombie has ended).
bool Running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Lists our pid in `file` and notes every other listed one that still runs.
void Alone(const std::string& file) {
  const pid_t self = ::getpid();
  {
    std::ofstream out(file, std::ios::app);
    out << self << "\n";
  }
  std::istringstream listed(ReadAll(file));
  std::ostringstream overlaps;
  for (pid_t other = 0; listed >> other;) {
    if (other != self && Running(other)) overlaps << self << " " << other << "\n";
  }
  if (!overlaps.str().empty()) std::ofstream(file + ".overlap", std::ios::app) << overlaps.str();
}

// Starts a child in a session of its own (out of our group); returns in the parent only.
template <typename Body>
void StartDetached(Body body) {
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork failed");
  if (pid > 0) return;
  ::setsid();
  body();
  std::_Exit(0);
}

std::string Dump() {
  std::ostringstream out;
  for (char** p = environ; *p != nullptr; ++p) out << "env " << *p << "\n";
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) Fail("cannot list descriptors");
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == own) continue;
    out << "fd " << name << "\n";
  }
  ::closedir(dir);
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  out << "sigpipe " << (current.sa_handler == SIG_IGN ? "ignored" : "default") << "\n";
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  bool empty = true;
  for (int sig = 1; sig < NSIG; ++sig) empty = empty && sigismember(&mask, sig) != 1;
  out << "mask " << (empty ? "empty" : "blocked") << "\n";
  out << "pid " << ::getpid() << "\npgid " << ::getpgrp() << "\n";
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) out << "cwd " << cwd << "\n";
  return out.str();
}

// Standard input, read whole once (by "readin" or "outtoken", whichever comes first).
const std::string& Input() {
  static std::string* input = [] {
    auto* text = new std::string();
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(n));
    return text;
  }();
  return *input;
}

// The access token of the context: the text after "accessToken":" up to the next quote.
std::string AccessToken() {
  const std::string key = "\"accessToken\":\"";
  size_t at = Input().find(key);
  if (at == std::string::npos) Fail("no access token in the context");
  at += key.size();
  return Input().substr(at, Input().find('"', at) - at);
}

}  // namespace

int main() {
  std::vector<std::string> lines;
  {
    // Read whole and closed at once, so the descriptor dump sees only what we were given.
    std::ifstream script("script");
    if (!script) Fail("no script in the working folder");
    for (std::string line; std::getline(script, line);) lines.push_back(line);
  }
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string step;
    words >> step;
    if (step.empty()) continue;
    if (step == "out" || step == "err") {
      std::string hex;
      words >> hex;
      WriteAll(step == "out" ? 1 : 2, FromHex(hex));
    } else if (step == "fill") {
      std::string stream, hex;
      size_t count = 0;
      words >> stream >> count >> hex;
      std::string block(1 << 20, FromHex(hex)[0]);
      int fd = stream == "out" ? 1 : 2;
      while (count > 0) {
        size_t n = std::min(count, block.size());
        WriteAll(fd, block.substr(0, n));
        count -= n;
      }
    } else if (step == "sleep") {
      long ms = 0;
      words >> ms;
      Sleep(ms);
    } else if (step == "grandchild") {
      long ms = 0;
      std::string file;
      words >> ms >> file;
      pid_t pid = ::fork();
      if (pid < 0) Fail("fork failed");
      if (pid == 0) {
        WriteFile(file, std::to_string(::getpid()));
        Sleep(ms);
        std::_Exit(0);
      }
    } else if (step == "closein") {
      ::close(0);
    } else if (step == "readin") {
      std::string file;
      words >> file;
      WriteFile(file, Input());
    } else if (step == "dump") {
      std::string file;
      words >> file;
      WriteFile(file, Dump());
    } else if (step == "pid") {
      std::string file;
      words >> file;
      WriteFile(file, std::to_string(::getpid()));
    } else if (step == "alone") {
      std::string file;
      words >> file;
      Alone(file);
    } else if (step == "waitfile") {
      std::string file;
      words >> file;
      WaitForFile(file);
    } else if (step == "killparent") {
      std::string file;
      words >> file;
      if (std::ifstream(file)) continue;
      WriteFile(file, std::to_string(::getppid()));
      if (::kill(::getppid(), SIGKILL) != 0) Fail("cannot kill the parent");
      for (;;) ::pause();
    } else if (step == "catfile") {
      std::string stream, file;
      words >> stream >> file;
      WriteAll(stream == "out" ? 1 : 2, ReadAll(file));
    } else if (step == "lines") {
      std::string stream, hex;
      size_t count = 0;
      words >> stream >> count >> hex;
      std::string line = FromHex(hex) + "\n";
      std::string block;
      while (block.size() < (1 << 20)) block += line;
      size_t per_block = block.size() / line.size();
      int fd = stream == "out" ? 1 : 2;
      while (count > 0) {
        size_t n = std::min(count, per_block);
        WriteAll(fd, block.substr(0, n * line.size()));
        count -= n;
      }
    } else if (step == "props") {
      size_t count = 0;
      size_t bytes = 0;
      std::string prefix;
      words >> count >> prefix;
      if (!(words >> bytes)) bytes = 0;
      std::string out;
      for (size_t i = 0; i < count; ++i) {
        std::string value = bytes > 0 ? std::string(bytes, 'v') : "v" + std::to_string(i);
        out += "property:{\"name\":\"" + prefix + std::to_string(i) + "\",\"value\":\"" + value +
               "\"}\n";
        if (out.size() > (1 << 20)) {
          WriteAll(1, out);
          out.clear();
        }
      }
      WriteAll(1, out);
    } else if (step == "ignoreterm") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (step == "detached") {
      std::string file;
      words >> file;
      StartDetached([&] {
        WriteFile(file, std::to_string(::getpid()));
        for (;;) ::pause();
      });
    } else if (step == "daemon") {
      std::string file, wait, hex;
      words >> file >> wait >> hex;
      StartDetached([&] {
        WriteFile(file, std::to_string(::getpid()));
        WaitForFile(wait, 60);
        WriteAll(1, FromHex(hex));
      });
    } else if (step == "peek") {
      std::string file;
      words >> file;
      std::string parent = "/proc/" + std::to_string(::getppid());
      std::string report;
      for (const char* what : {"environ", "cmdline"}) {
        std::ifstream in(parent + "/" + what, std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        std::string bytes = text.str();
        std::replace(bytes.begin(), bytes.end(), '\0', ' ');
        report += std::string(what) + (in && !bytes.empty() ? " " + bytes : " denied") + "\n";
      }
      WriteFile(file, report);
    } else if (step == "outtoken") {
      std::string hex;
      words >> hex;
      std::string bytes = FromHex(hex);
      const std::string mark = "@TOKEN@";
      for (size_t at; (at = bytes.find(mark)) != std::string::npos;) {
        bytes.replace(at, mark.size(), AccessToken());
      }
      WriteAll(1, bytes);
    } else if (step == "exit") {
      int code = 0;
      words >> code;
      std::_Exit(code);
    } else {
      Fail("unknown step " + step);
    }
  }
  return 0;
}
