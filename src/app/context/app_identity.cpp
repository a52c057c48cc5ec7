#include "app/context/app_identity.hpp"
