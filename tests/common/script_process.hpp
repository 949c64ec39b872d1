#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace common::testpeer {

// A python3 script run beside the test as its peer, talking over pipes: the
// test writes to its standard input and reads its standard output. The
// script ends when its input closes, also when the test binary crashes; when
// this goes it is sent SIGTERM as well and waited for.
class ScriptProcess {
 public:
  // Starts `python3 args...`; aborts the test binary, naming `peer`, when it
  // cannot.
  ScriptProcess(const char* peer, std::vector<std::string> args);
  ~ScriptProcess();
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;

  // The next line the script wrote, without its line end; empty when it
  // ended first.
  std::string ReadLine();
  // Sends `text` to the script's input; aborts when it cannot.
  void Write(const std::string& text);
  // Stops reading the script's output.
  void CloseOutput();

 private:
  const char* peer_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::FILE* output_ = nullptr;
};

}  // namespace common::testpeer
