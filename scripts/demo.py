"""A short demonstration of the _vorq module."""
import _vorq

print(f"_vorq: {len(_vorq.__all__)} registered names, "
      f"{_vorq.get_parallelism()} threads in the pool")
for name in _vorq.__all__:
    obj = getattr(_vorq, name)
    sig = getattr(obj, "__text_signature__", None)
    print(f"  {name}{sig or ''}")
