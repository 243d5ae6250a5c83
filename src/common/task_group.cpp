/*
 * Runs tasks on reusable threads, with one mutex guarding the task list, the flags and the running
 * count. Spawn hands work to an idle thread or starts a new one; a thread that gets no further
 * work marks itself finished, and a later Spawn or Stop joins it.
 */
#include "common/task_group.hpp"

namespace ravik {

TaskGroup::TaskGroup(const Context& parent, std::size_t maxTasks) : ctx_(parent.withCancel()), maxTasks_(maxTasks) {}

TaskGroup::~TaskGroup() { Stop(); }

void TaskGroup::reapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    // Splicing moves the list node without relocating it, so the iterator held by the thread stays
    // valid.
    if (it->finished) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

bool TaskGroup::Spawn(std::function<void(const Context&)> fn) {
  // Finished tasks taken out of the list are joined on every way out,
  // refusals included.
  std::list<Task> dead;
  // Declared after `dead` so that it is destroyed first: destroying a std::thread that is still
  // joinable ends the process.
  struct JoinDead {
    std::list<Task>& tasks;
    ~JoinDead() {
      for (auto& t : tasks) t.thread.join();
    }
  } joinDead{dead};
  {
    std::lock_guard g(mu_);
    reapLocked(dead);
    if (stopping_ || running_ >= maxTasks_) return false;
    ++running_;
    for (auto& t : tasks_)
      if (t.idle && !t.next) {
        t.next = std::move(fn);
        t.wake.notify_one();
        return true;
      }
    tasks_.emplace_back();
    auto it = std::prev(tasks_.end());
    it->thread = std::thread([this, it, fn = std::move(fn)]() mutable {
      for (;;) {
        Context ctx = ctx_.withCancel();
        fn(ctx);
        fn = nullptr;  // release captures before the owner can be told we are done
        ctx.cancel();
        std::unique_lock g2(mu_);
        // Lowered before the idle wait, so waiting threads neither use up maxTasks_ nor delay
        // Stop.
        --running_;
        cv_.notify_all();
        it->idle = true;
        it->wake.wait_for(g2, kIdleKeep, [&] { return stopping_ || it->next != nullptr; });
        it->idle = false;
        if (!it->next) {
          it->finished = true;
          return;
        }
        fn = std::move(it->next);
        it->next = nullptr;
      }
    });
  }
  return true;
}

bool TaskGroup::Stop(std::chrono::milliseconds deadline) {
  std::list<Task> all;
  bool inTime;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    ctx_.cancel();
    for (auto& t : tasks_) t.wake.notify_one();  // idle threads end
    inTime = cv_.wait_for(lk, deadline, [&] { return running_ == 0; });
    all.splice(all.end(), tasks_);
  }
  // Joining happens with mu_ released, because a thread needs that mutex to finish.
  for (auto& t : all) {
    if (t.thread.get_id() == std::this_thread::get_id())
      t.thread.detach();  // Stop called from inside a task: it ends right after
    else if (t.thread.joinable())
      t.thread.join();
  }
  return inTime;
}

std::size_t TaskGroup::Running() const {
  std::lock_guard g(mu_);
  return running_;
}

}  // namespace ravik
