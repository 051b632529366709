// Holder of the precompiled headers.
