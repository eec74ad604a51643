// Apple's <Block.h>, the part the project uses: the class of a global block, which the block layout
// of the blocks ABI names as its isa. See MacTypes.h for what this folder holds. Declared only;
// nothing off macOS defines it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern void* _NSConcreteGlobalBlock[32];

#ifdef __cplusplus
}
#endif
