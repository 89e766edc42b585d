/*
 * Runs child programs with standard input from /dev/null and standard output and error captured
 * through pipes, either to completion (runProcess) or in the background (spawnProcess). Both start
 * the child through startChild, read both pipes to end of file with drain, then reap the child and
 * turn its wait status into one number. In the background case a collector thread waits for exit
 * without reaping, then reaps under reaping_ and sets reaped_, which signal checks under the same
 * mutex. The destructor kills the child and joins the thread.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace dbsage::testing {

namespace {

// Drains both pipes together so neither side blocks on a full pipe.
void drain(int outFd, int errFd, std::string &out, std::string &err) {
  // A read of 0 (end of file) or an error closes that end and sets its entry to -1, which poll
  // ignores. The loop ends once both ends are closed.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string *sinks[2] = {&out, &err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
}

// A started program and the reading ends of its output pipes.
struct Child {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

// Starts a program with its output going to two pipes; a pid of -1 when it
// could not be started.
Child startChild(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv) {
  Child child;
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; only the copies duplicated onto 1 and
  // 2 survive the exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return child;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return child;
  }

  // env and args own the strings whose pointers envp and argp pass, so they must live until
  // posix_spawn returns. extraEnv entries are appended after the parent's environment.
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char *> envp;
  for (auto &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char *> argp;
  for (auto &a : args)
    argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  // posix_spawn takes argp[0] as a path, with no PATH search, so argv[0] must name the program's
  // file.
  const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its writing ends right after the spawn. Otherwise drain would never see end
  // of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return child;
  }
  return Child{pid, outPipe[0], errPipe[0]};
}

int statusOf(int wstatus) {
  // A child killed by a signal reports 128 plus the signal number, e.g. 137 for SIGKILL (9).
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

} // namespace

ProcessResult runProcess(const std::vector<std::string> &argv,
                         const std::vector<std::string> &extraEnv) {
  ProcessResult result;
  const Child child = startChild(argv, extraEnv);
  if (child.pid < 0) return result;
  drain(child.outFd, child.errFd, result.out, result.err);
  int wstatus = 0;
  while (waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = statusOf(wstatus);
  return result;
}

std::unique_ptr<SpawnedProcess> spawnProcess(const std::vector<std::string> &argv,
                                             const std::vector<std::string> &extraEnv) {
  // A handle is returned even when the start failed. pid_ then stays -1, so started() is false and
  // the destructor does nothing.
  std::unique_ptr<SpawnedProcess> process(new SpawnedProcess());
  const Child child = startChild(argv, extraEnv);
  if (child.pid < 0) return process;
  process->pid_ = child.pid;
  std::promise<ProcessResult> done;
  process->result_ = done.get_future().share();
  SpawnedProcess *self = process.get();
  // The thread holds the raw pointer self. The destructor joins it whenever pid_ was set, so the
  // pointer outlives the thread.
  process->collector_ = std::thread([self, child, done = std::move(done)]() mutable {
    ProcessResult result;
    drain(child.outFd, child.errFd, result.out, result.err);
    // Waits for the end without reaping, so that signal() can never reach
    // a process that took over the pid.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    int wstatus = 0;
    {
      // Reaping and setting reaped_ happen together under reaping_. signal therefore either runs
      // before the pid is released or sees reaped_ and sends nothing.
      const std::lock_guard lock(self->reaping_);
      while (waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      self->reaped_ = true;
    }
    result.status = statusOf(wstatus);
    done.set_value(std::move(result));
  });
  return process;
}

bool SpawnedProcess::signal(int signo) {
  const std::lock_guard lock(reaping_);
  return pid_ > 0 && !reaped_ && kill(pid_, signo) == 0;
}

std::optional<ProcessResult> SpawnedProcess::waitFor(std::chrono::milliseconds limit) {
  // With no started process, result_ has no shared state, so pid_ is checked before waiting on it.
  if (pid_ <= 0 || result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  // get on a shared_future can be called again, so a later waitFor returns the same result.
  return result_.get();
}

SpawnedProcess::~SpawnedProcess() {
  if (pid_ <= 0) return;
  (void)signal(SIGKILL);
  collector_.join();
}

} // namespace dbsage::testing
