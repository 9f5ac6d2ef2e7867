#pragma once
// The one error form inside the Linux backends: a step that can fail hands back its value or the
// problem that stopped it, a phrase for the line on standard error that names the trouble. The
// interface itself answers with the platform's statuses; a backend turns a problem into 'stop'
// (and its line) at that edge.

#include <string>
#include <utility>
#include <variant>

namespace zentavo::platform {

struct Problem {
    std::string text;
};

// The value of a step that has nothing to hand back but its success.
struct Done {};

template <class T = Done>
class Outcome {
public:
    Outcome(T value) : state(std::in_place_index<0>, std::move(value)) {}
    Outcome(Problem problem) : state(std::in_place_index<1>, std::move(problem)) {}

    explicit operator bool() const { return state.index() == 0; }
    T& operator*() { return std::get<0>(state); }
    const T& operator*() const { return std::get<0>(state); }
    T* operator->() { return &std::get<0>(state); }
    const T* operator->() const { return &std::get<0>(state); }
    // Why it failed; only on a failed outcome.
    const std::string& problem() const { return std::get<1>(state).text; }
    // The failure itself, to hand on as the failure of a step of another kind.
    const Problem& failure() const { return std::get<1>(state); }

private:
    std::variant<T, Problem> state;
};

}  // namespace zentavo::platform
