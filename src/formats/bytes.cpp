#include "formats/bytes.h"
