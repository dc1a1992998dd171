#include "proxy/message_transfer.h"
