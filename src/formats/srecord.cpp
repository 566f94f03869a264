#include "formats/srecord.h"
