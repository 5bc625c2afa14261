"""vexor native modules built for the x86_64_v4 instruction-set level."""
