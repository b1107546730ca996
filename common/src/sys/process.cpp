/*
 * Runs an external program found through PATH and returns its exit status, plus its standard
 * output when capture is requested. Standard input always comes from /dev/null. Standard output
 * and error are piped (with error discarded), both discarded, or left inherited from this process
 * when the output mode is neither capture nor discard. SpawnActions cleans up the spawn's file
 * actions on every return path, and wait_for reaps the child after its output has been read.
 */
#include "process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "unique_fd.hpp"

extern char** environ;

namespace halvoren {
namespace {

// Owns a posix_spawn_file_actions_t.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Retries waitpid on EINTR. Returns -1 when waitpid fails or the child did not exit normally, for
// example when it was killed by a signal.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<ToolRun> run_tool(const std::vector<std::string>& argv, ToolOutput output) {
  if (argv.empty()) return fail("no program given");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawnp wants char* const[]. The strings in argv stay alive for the whole call, and the
  // trailing nullptr ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnActions actions;
  UniqueFd read_end, write_end;
  if (output == ToolOutput::capture) {
    int fds[2];
    // O_CLOEXEC keeps the child from inheriting the read end. The dup2 onto standard output gives
    // the child a copy of the write end without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (output == ToolOutput::discard) {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  if (rc != 0) return fail(Error::from_errno(rc));
  // The parent's write end has to be closed, or read would never see end-of-file and the loop
  // below would block after the child exits.
  write_end.reset();

  ToolRun run;
  if (read_end) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        run.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  // The child is reaped only after its output is drained, so a child that fills the pipe is not
  // left blocked while the parent waits.
  run.exit_status = wait_for(pid);
  return run;
}

}  // namespace halvoren
