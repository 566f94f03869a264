// The base station's protocol reaching for the monitor's, a layer beside it: refused too.
#pragma once

#include "link/terminal_link.h"
#include "monitor/frame.h"
