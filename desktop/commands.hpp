#pragma once
// The command dispatcher that the shell calls for every command the page invokes.

#include "desktop/app_handle.hpp"
#include "desktop/command_reply.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace kestrovane::desktop {

struct Invocation {
    std::string command;
    nlohmann::json args;  // the page's argument object (camelCase keys)
    // Called exactly once: on the calling thread for a synchronous command, on a runtime worker
    // for an asynchronous one.
    std::function<void(CommandReply)> reply;
};

// Finds the command by its exact name and runs it: a synchronous command at once on this (the UI)
// thread, an asynchronous one as a task of its own on the runtime, without waiting for it. A
// refused argument is replied with the shell's invalid-argument text and the command does not
// run. False, with the invocation dropped unanswered, for an unknown name: the shell then answers
// "Command {name} not found".
bool invoke_handler(std::shared_ptr<AppHandle> app, Invocation invocation);

}  // namespace kestrovane::desktop
