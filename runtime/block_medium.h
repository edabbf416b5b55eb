// BlockDeviceMediumType: the medium of a storage device, as the control
// plane reports it and the native volume store takes it (it decides direct
// I/O by it). One definition for both sides. Plain constant data.
#pragma once

#include <cstdint>

enum BlockDeviceMediumType : uint32_t {
  STORAGE_MEDIUM_MAGNETIC = 0,
  STORAGE_MEDIUM_SSD = 1,
  STORAGE_MEDIUM_NVME = 2,
};
