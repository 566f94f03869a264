// The terminal's side reaching for the tool's protocol code: refused too.
#pragma once

#include "monitor/frame.h"
