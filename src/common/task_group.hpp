#pragma once
// TaskGroup: the one way a service starts background work. Every task runs on
// a thread of its own with a child of the group's Context; Stop cancels that
// context and joins every task (waiting at most the given deadline for them
// to notice, then still joining, so no task ever outlives its owner's
// members). A group that is stopping starts nothing new.
//
// A bound on concurrent tasks keeps a flood of requests from starting
// unbounded threads: Spawn refuses (returns false) once `maxTasks` tasks are
// running. A thread whose task has ended waits a short while (kIdleKeep) for
// the next task before it ends, so a stream of short tasks (one per request)
// does not pay for a new thread each; finished threads are reaped as new
// tasks start, so a long-lived group holds no dead threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.hpp"

namespace ravik {

class TaskGroup {
 public:
  // parent: the owner's context (cancelling it cancels every task).
  explicit TaskGroup(const Context& parent = Context::background(), std::size_t maxTasks = 256);
  ~TaskGroup();  // Stop()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(ctx) on a thread of its own. False when the group is stopping or
  // at its bound; fn is then not run.
  bool Spawn(std::function<void(const Context&)> fn);

  // Cancels every task's context and joins them all. Returns false when some
  // task was still running after `deadline` (it is joined all the same).
  bool Stop(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

  // Tasks started and not yet finished.
  std::size_t Running() const;
  const Context& context() const { return ctx_; }

 private:
  static constexpr std::chrono::seconds kIdleKeep{2};

  struct Task {
    std::thread thread;
    bool finished = false;
    bool idle = false;                          // waiting for a next task
    std::function<void(const Context&)> next;   // handed over by Spawn
    std::condition_variable wake;               // next set, or the group stops
  };
  void reapLocked(std::list<Task>& out);

  Context ctx_;
  std::size_t maxTasks_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace ravik
