// Helpers shared by the core runtime's own modules; not part of its public interface.
#pragma once

#include <kernel/kernel.h>

#include "base.h"

inline VemiStatus vemi_status_from_kernel(KernelResult result) {
    switch (result) {
        case KernelOk:
            return VemiStatusOk;
        case KernelErrorTimeout:
            return VemiStatusErrorTimeout;
        case KernelErrorFull:
            return VemiStatusErrorResource;
    }
    return VemiStatusError;
}
