// savedglobals.h - for tests that change the process's globals: a record
// that copies a set of variables when it is made and puts every copy back
// when it goes, so that a fixture or a test names what it changes once:
//
//     SavedGlobals saved{CurEnv, OutChannel, LogLevel, RewriteRules};
//
// Arrays are copied whole.  A fixture member is made before SetUp runs and
// put back after TearDown; restore() puts the values back earlier, where a
// TearDown must (a stream closed while a global still points to it).
#pragma once

#include <cstring>
#include <functional>
#include <type_traits>
#include <vector>

class SavedGlobals {
public:
    template <typename... Ts>
    explicit SavedGlobals(Ts &...vars) {
        (keep(vars), ...);
    }
    SavedGlobals(const SavedGlobals &) = delete;
    SavedGlobals &operator=(const SavedGlobals &) = delete;
    ~SavedGlobals() { restore(); }

    // restore - put every variable back, the last one saved first; later
    // calls do nothing
    void restore() {
        for (auto it = restores.rbegin(); it != restores.rend(); ++it)
            (*it)();
        restores.clear();
    }

private:
    std::vector<std::function<void()>> restores;

    // keep - copy var now and note how to put the copy back
    template <typename T>
    void keep(T &var) {
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::vector<unsigned char> bytes(sizeof var);
            std::memcpy(bytes.data(), &var, sizeof var);
            restores.push_back([&var, bytes] { std::memcpy(&var, bytes.data(), sizeof var); });
        } else {
            restores.push_back([&var, copy = var] { var = copy; });
        }
    }
};
