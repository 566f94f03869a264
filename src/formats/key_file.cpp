#include "formats/key_file.h"
