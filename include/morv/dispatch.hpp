// SPDX-License-Identifier: MIT
//
// Sub-command tables made and checked at compile time, and dispatch over
// subcmd() and morv_lib_help(), with the tool's own state for its handlers.
// Allocates nothing.
#ifndef MORV_DISPATCH_HPP
#define MORV_DISPATCH_HPP

#include <morv/detail/cxx17.hpp>
#include <morv_lib_utility.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <type_traits>

namespace morv {

// A row of a command table: subcmd_entry without its reserved member.
// Handlers have subcmd_handler's signature (captureless lambdas convert to
// it) and must not throw: an exception cannot cross the C dispatcher.
// Handlers run when at least min_args words follow the command's name.
struct command {
    const char *name;
    subcmd_handler handler;
    int min_args;
    const char *usage;
};

// The ready-made handler printing every row's usage; dispatch() passes it
// the table.
inline constexpr subcmd_handler help = morv_lib_help;

// N commands and the row that ends them, laid out as subcmd() reads them.
template <std::size_t N> struct command_table {
    subcmd_entry rows[N + 1];

    constexpr const subcmd_entry *data() const noexcept { return rows; }
    static constexpr std::size_t size() noexcept { return N; }
};

namespace detail {

// Not constexpr: reached while a constexpr table is made, it makes the table
// no constant, so the mistake is a compile error; at run time it ends the
// program, where the C dispatcher would silently never choose the row.
[[noreturn]] inline void bad_command_table(const char *why) noexcept {
    (void)std::fprintf(stderr, "morv::commands: %s\n", why);
    std::abort();
}

// One address a type, const kept, that the ending row carries beside the
// state, so that state<T>() can tell what it was given without RTTI.
template <class T> struct state_tag { static constexpr char id = 0; };

} // namespace detail

// A table from an array or a braced list of commands, at compile time:
//   static constexpr auto table = morv::commands({
//       {"help", morv::help, 0, "help"},
//       {"start", cmd_start, 1, "start SERVICE"},
//   });
// A row without a name (it would end the table early) or with the name of
// an earlier row (it would never be chosen) does not compile.
template <std::size_t N> constexpr command_table<N> commands(const command (&list)[N]) noexcept {
    command_table<N> table{};
    for (std::size_t i = 0; i < N; ++i) {
        if (list[i].name == nullptr)
            detail::bad_command_table("a command without a name hides every command after it");
        for (std::size_t j = 0; j < i; ++j)
            if (std::string_view(list[j].name) == std::string_view(list[i].name))
                detail::bad_command_table("a command named as an earlier one is never chosen");
        table.rows[i] = {list[i].name, list[i].handler, nullptr, list[i].min_args, list[i].usage};
    }
    return table;
}

// subcmd() over the table, with the table as ctx (what morv::help reads).
// Returns the handler's result, 0 for a row without handler, or -1.
template <std::size_t N>
int dispatch(const command_table<N> &table, int argc, char **argv) noexcept {
    // morv_lib_help only reads the table it is given.
    void *ctx = const_cast<subcmd_entry *>(table.data()); // NOLINT(*-const-cast)
    return subcmd(table.data(), argc, argv, ctx);
}

// The same, handing the tool's own state to its handlers, which take it
// from their ctx with morv::state<State>(ctx); morv::help still works.  The
// state is the object itself: a pointer is refused at compile time (pass
// *app), so that what a handler gets back is never a pointer to a pointer.
// The ctx is a copy of the table on the stack whose ending row holds &state
// and its type in members the C dispatcher never reads.
template <std::size_t N, class State>
int dispatch(const command_table<N> &table, int argc, char **argv, State &state) noexcept {
    static_assert(!std::is_pointer_v<State>,
                  "dispatch() takes the state itself: pass *pointer, not a pointer to it");
    command_table<N> with_state = table;
    with_state.rows[N].reserved = const_cast<std::remove_cv_t<State> *>(&state); // NOLINT
    with_state.rows[N].usage = &detail::state_tag<State>::id;
    return subcmd(with_state.data(), argc, argv, with_state.rows);
}

// The state a handler was dispatched with, when it was given as a State (or
// as a non-const one, for a const State); null for a dispatch without state
// or with another type, and for a const state asked for as a mutable one.
// ctx must be what morv::dispatch() handed the handler: the row that ends
// the table is looked for from it.  The type is told by an address of the
// program's own, so a handler in a shared library built with hidden
// visibility gets null for a state dispatched from outside it.
template <class State> State *state(void *ctx) noexcept {
    static_assert(!std::is_reference_v<State>, "state<T>() gives a T *");
    if (ctx == nullptr)
        return nullptr;
    const auto *row = static_cast<const subcmd_entry *>(ctx);
    while (row->name != nullptr)
        ++row;
    const char *tag = row->usage;
    if (tag != &detail::state_tag<State>::id &&
        (!std::is_const_v<State> || tag != &detail::state_tag<std::remove_const_t<State>>::id))
        return nullptr;
    return static_cast<State *>(row->reserved);
}

} // namespace morv

#endif // MORV_DISPATCH_HPP
