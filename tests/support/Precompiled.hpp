// Heavy headers shared by the test programs, compiled once.
#pragma once
#include "NorvoCore/Foundation/Precompiled.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
