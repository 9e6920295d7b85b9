"""Helpers shared by the veltkit tests: a fake OpenAI-compatible server and the trace captures built on it."""
