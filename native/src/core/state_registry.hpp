#pragma once
// The shell's registry of managed state: one shared value per type, placed once at set-up
// and looked up by commands and tasks.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace zoph {

class StateRegistry {
public:
    static StateRegistry& instance();

    // Places the value unless one of the same type is already there; returns whether it was placed.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return values_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
    }

    // The managed value of that type, or null when none has been placed.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // Removes every value (tests only).
    void clear_for_tests() {
        std::lock_guard lock(mutex_);
        values_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

template <class T>
std::shared_ptr<T> managed() {
    return StateRegistry::instance().get<T>();
}

}  // namespace zoph
