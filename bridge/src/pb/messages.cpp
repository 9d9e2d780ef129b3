#include "pb/messages.hpp"
