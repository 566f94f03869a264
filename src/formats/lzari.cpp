#include "formats/lzari.h"
