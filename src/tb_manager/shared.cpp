// The shared state of one workspace's jobs.
#include "tb_manager/shared.hpp"

namespace quarrow::tb_manager {

std::shared_ptr<WorkspaceShared> WorkspaceShared::create() { return std::make_shared<WorkspaceShared>(); }

// The map starts empty; the string is the label given to its metered mutex.
WorkspaceShared::WorkspaceShared() : testcase_locks_(TestcaseLocks{}, "WorkspaceShared::testcase_locks") {}

runtime::Task<WorkspaceShared::Guard> WorkspaceShared::job_lock() { return job_lock_.lock(); }

runtime::Task<WorkspaceShared::Guard> WorkspaceShared::finalize_lock() { return finalize_lock_.lock(); }

// The name is taken by value so the coroutine frame owns it; a reference could dangle once the
// caller moves on after the first suspension.
runtime::Task<WorkspaceShared::Guard> WorkspaceShared::testcase_lock(std::string testcase_name) {
    std::shared_ptr<runtime::AsyncMutex> mutex;
    {
        auto locks = testcase_locks_.lock("WorkspaceShared::testcase_lock");
        auto it = locks->find(testcase_name);
        if (it == locks->end()) {
            // The first request for a name creates its mutex; later requests for the same name
            // share it.
            it = locks->emplace(testcase_name, std::make_shared<runtime::AsyncMutex>()).first;
        }
        mutex = it->second;
    }
    // The wait is started only after the map lock is gone, so a long wait never blocks lookups of
    // other names.
    auto wait = mutex->lock();
    co_return co_await std::move(wait);
}

std::size_t WorkspaceShared::testcase_lock_count() {
    auto locks = testcase_locks_.lock("WorkspaceShared::testcase_lock_count");
    // Entries are never erased here, so the count only grows.
    return locks->size();
}

}  // namespace quarrow::tb_manager
