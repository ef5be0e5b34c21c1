// What the program sends the host in a whole run, from the host script: for end-to-end tests
// that check the bytes a host received.
#pragma once
#include <string>

#include "tools/hostscript.h"

// The letters of the conversation in order, each followed by one space for every pause prompt
// of its answer, the mode-entry sequence included.
std::string conversation_sent(const HostScript& script);
