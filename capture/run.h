// The entry routine: the whole order of a run, from taking over the port to the banner.
#pragma once
#include "config/quit.h"

constexpr const char* VARNOX_ARG_MESSAGE = "Varnox needs to know the data base file name!";
constexpr const char* VARNOX_BANNER = "Varnox ( Version 2 )   By : Pelvanor";

int varnox_main(int argc, char** argv);
