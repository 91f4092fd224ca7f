// Child processes: started without a terminal, stdin from /dev/null unless
// piped, in their own process group so that stopping one ends its group.
// The kernel ends each of them (SIGKILL) when the program ends, however it
// ends: they are forked from one thread that lives as long as the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace platform {

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  std::vector<std::pair<std::string, std::string>> env_set;  // added to our own environment
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;  // when false, stderr goes to /dev/null
  // A program that outlives us (the update installer): its own session
  // instead of a process group of ours, no parent-death signal, stdout and
  // stderr left as ours, and no descriptor of ours beyond the three standard
  // ones, whether or not it was opened close-on-exec.
  bool detached = false;
};

struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's stdin, when piped
  int out = -1;  // read end of the child's stdout, when piped
  int err = -1;  // read end of the child's stderr, when piped
};

vorelin::Result<Child> spawn_process(const SpawnSpec& spec);

// The exit status when the child has ended (reaping it), nothing while it runs.
std::optional<int> try_wait(Child& c);
// Waits for the child to end; its exit status (128+signal when killed).
int wait_child(Child& c);
// SIGKILL to the child's process group.
void kill_group(const Child& c);
// Closes whichever pipe ends are still open.
void close_pipes(Child& c);

// Runs a program to its end and collects its output (for short helpers).
struct RunOutput {
  int status = -1;
  std::string out;
  std::string err;
};
vorelin::Result<RunOutput> run_and_collect(const SpawnSpec& spec);

}  // namespace platform
