#pragma once
// What the fuzz targets share: a private working directory (the gateway works in
// its current directory) and a console that swallows output.

#include <cstddef>
#include <cstdint>
#include <string>

/// Enters a private temporary directory once per process and silences the console.
void FuzzSetUp();
/// Writes the input to `name` in the working directory.
void WriteInput(const std::string& name, const uint8_t* data, size_t size);
