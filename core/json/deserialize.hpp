#pragma once
// Template part of the JSON reader (included by json.hpp).
