"""vexor native modules built for the x86_64_v3 instruction-set level."""
