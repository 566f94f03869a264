#include "formats/param_file.h"
