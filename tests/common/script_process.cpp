/*
 * Starts a python3 child whose standard input and output are two pipes, and keeps the other ends
 * for writing and for buffered line reading. A set-up step that fails ends the test binary, so a
 * constructed object has a running child. The destructor closes the input, signals the child and
 * reaps it.
 */
#include "script_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell_step.hpp"

extern char** environ;

namespace common::testpeer {

ScriptProcess::ScriptProcess(const char* peer, std::vector<std::string> args) : peer_(peer) {
  int out[2];
  int in[2];
  // Close-on-exec keeps the parent's ends out of the child. With its own copy of in[1] the script
  // would never see its input end. The dup2 copies below do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) Abort(peer_, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  args.insert(args.begin(), "python3");
  std::vector<char*> argv;
  // These pointers refer to the strings in args, so "python3" has to be inserted first: an insert
  // moves the strings.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) {
    Abort(peer_, "cannot start python3");
  }
  posix_spawn_file_actions_destroy(&actions);
  // While this end stayed open here, ReadLine would wait forever after the script ended.
  close(out[1]);
  close(in[0]);
  input_ = in[1];
  output_ = fdopen(out[0], "r");
  if (output_ == nullptr) Abort(peer_, "fdopen");
}

ScriptProcess::~ScriptProcess() {
  close(input_);
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  CloseOutput();
}

std::string ScriptProcess::ReadLine() {
  std::string text;
  if (output_ == nullptr) return text;
  char piece[4096];
  while (std::fgets(piece, sizeof piece, output_) != nullptr) {
    text += piece;
    if (text.back() == '\n') break;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void ScriptProcess::Write(const std::string& text) {
  if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    Abort(peer_, "cannot write to the script");
  }
}

void ScriptProcess::CloseOutput() {
  if (output_ != nullptr) std::fclose(output_);
  output_ = nullptr;
}

}  // namespace common::testpeer
