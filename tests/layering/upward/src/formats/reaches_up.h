// A format that reaches for the job layer: the layering check must refuse it.
#pragma once

#include "common/result.h"
#include "jobs/result_messages.h"
