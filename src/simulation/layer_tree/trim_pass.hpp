// One trimming pass over one store, split so that its costly work runs
// without the lock that guards the store:
//
//   TrimPass pass;
//   { auto b = lock(); b->tree.trim(pass); }   // offloads; notes what to compact or shrink
//   if (pass.has_work()) {
//       pass.work();                            // compresses, no lock held
//       { auto b = lock(); pass.adopt(); }      // swaps results in if the store is unchanged
//   }
//   pass.release();                             // frees what the steps took out, no lock held
//
// Giving a few megabytes of decoded columns back to the system costs
// milliseconds, and compressing an open shard more: neither is done while
// appends and reads of the signal wait.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarrow::simulation::layer_tree {

// Storage handed over under a lock and freed after it is released.
class DeferredRelease {
public:
    template <typename X>
    void keep(X&& storage) {
        kept_.push_back(std::make_shared<std::decay_t<X>>(std::forward<X>(storage)));
    }
    void release() noexcept { kept_.clear(); }
    bool empty() const noexcept { return kept_.empty(); }

private:
    std::vector<std::shared_ptr<void>> kept_;
};

// Work of a pass that runs without the store's lock and whose result is taken
// back under it.
class TrimJob {
public:
    virtual ~TrimJob() = default;
    // Without the store's lock.
    virtual void run() = 0;
    // Under the store's lock, with exclusive use of it as a push has: takes the
    // result only where the store did not change since the job was made;
    // whatever it replaces goes to `released`.
    virtual void adopt(DeferredRelease& released) = 0;
};

class TrimPass {
public:
    TrimPass() = default;
    TrimPass(const TrimPass&) = delete;
    TrimPass& operator=(const TrimPass&) = delete;
    ~TrimPass() = default;  // frees what is still kept

    DeferredRelease& released() noexcept { return released_; }
    void add(std::unique_ptr<TrimJob> job) { jobs_.push_back(std::move(job)); }
    bool has_work() const noexcept { return !jobs_.empty(); }

    void work() {
        for (auto& job : jobs_) job->run();
    }
    void adopt() {
        for (auto& job : jobs_) {
            job->adopt(released_);
            released_.keep(std::move(job));  // with what it holds, freed later too
        }
        jobs_.clear();
    }
    void release() noexcept { released_.release(); }

private:
    std::vector<std::unique_ptr<TrimJob>> jobs_;
    DeferredRelease released_;
};

// Gives back the room a list grew beyond its entries: the exact list is
// allocated and its pages touched without the lock, and filled and swapped in
// under it, unless the list changed its length meanwhile (a later pass
// tries again). The old list goes to `released`.
template <typename Vector>
class ShrinkToFit final : public TrimJob {
public:
    explicit ShrinkToFit(Vector& list) : list_(list), size_(list.size()) {}
    void run() override { exact_.resize(size_); }
    void adopt(DeferredRelease& released) override {
        if (list_.size() != size_ || list_.capacity() == size_) return;
        std::copy(list_.begin(), list_.end(), exact_.begin());
        list_.swap(exact_);
        released.keep(std::move(exact_));
    }

private:
    Vector& list_;
    std::size_t size_;
    Vector exact_;
};

template <typename Vector>
void shrink_to_fit(Vector& list, TrimPass& pass) {
    if (list.capacity() != list.size()) pass.add(std::make_unique<ShrinkToFit<Vector>>(list));
}

}  // namespace quarrow::simulation::layer_tree
