"""What the agent-framework hooks add to a run: a 20-step agent with a fake model, with and without them.

Each step is one model call asking for one tool call and that tool's run (tools alternate and take new
arguments, so no guard or circuit break fires); a last model call answers. The same run is timed bare,
with the hooks over a regulator of this thread, and with the hooks over a RegulatorPool; runs of the three
kinds alternate so that drift in the machine's speed hits all alike, and the garbage collector runs between
runs rather than inside them (as `timeit` does). Printed per kind: the median wall and CPU time of a run and
the CPU time added per step over the bare run, the median of the differences within each round of runs.
For LangGraph a no-op handler (one that takes the same callbacks and skips the same events) is timed too:
any handler at all switches on LangChain's own callback machinery, whose share is printed apart. For the
Agents SDK, hooks that make only the regulator calls of a step (events, decisions, the corrections for the
instructions) and nothing else are timed too: what any hooks that feed a regulator pay at least.
"Hooks alone" replays the hook calls of one recorded run into fresh hooks in a tight loop: the hooks' own
work per step with warm caches (the pool's includes its thread hand-overs; its one user runs again and again,
as a user's successive runs do, so loading a user the first time is left out); inside a real run the same
work meets caches the framework has filled with its own, and costs more.

    python benchmarks/veltkit/hooks_bench.py [--runs 60] [--steps 20]
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import inspect
import statistics
import tempfile
import time
import types
import warnings
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import velt
from veltkit.pool import RegulatorPool
from veltkit.store import SQLiteStore

QUESTION = "configure the redis cache eviction policy"
ANSWER = "Configure the redis cache eviction policy as allkeys-lru."
TOOLS = ("search", "fetch")
LANGCHAIN_CALLBACKS = [
    "on_chat_model_start", "on_llm_start", "on_llm_new_token", "on_llm_end", "on_llm_error",
    "on_tool_start", "on_tool_end", "on_tool_error",
]
AGENTS_HOOKS = ["on_llm_start", "on_llm_end", "on_tool_start", "on_tool_end"]


Samples = Dict[str, Dict[str, List[float]]]  # variant -> "wall" / "cpu" -> seconds per run


def timed_runs(variants: Dict[str, Callable[[], None]], runs: int) -> Samples:
    """Wall time and the process's CPU time (all its threads) of each run; CPU time leaves out the waits
    that other work on a busy machine imposes, so it is the steadier figure of the two."""
    samples: Samples = {name: {"wall": [], "cpu": []} for name in variants}
    for run in variants.values():  # warm-up: imports, graph compilation caches
        run()
    for _ in range(runs):
        for name, run in variants.items():
            gc.collect()
            gc.disable()
            try:
                wall, cpu = time.perf_counter(), time.process_time()
                run()
                samples[name]["cpu"].append(time.process_time() - cpu)
                samples[name]["wall"].append(time.perf_counter() - wall)
            finally:
                gc.enable()
    return samples


def added_per_step(samples: Samples, name: str, baseline: str, steps: int) -> float:
    """CPU seconds per step that `name` adds to `baseline`: the median of the differences within each round."""
    pairs = zip(samples[name]["cpu"], samples[baseline]["cpu"])
    return statistics.median(cpu - base for cpu, base in pairs) / steps


Call = Tuple[str, Tuple[Any, ...], Dict[str, Any]]


def recording(base: Any, methods: List[str], asynchronous: bool) -> Tuple[type, List[Call]]:
    """A subclass of the framework's hook class that writes down every hook call of a run, in order."""
    calls: List[Call] = []
    namespace: Dict[str, Any] = {}
    for name in methods:
        if asynchronous:

            async def record_async(self: Any, *args: Any, _name: str = name, **kwargs: Any) -> None:
                calls.append((_name, args, kwargs))

            namespace[name] = record_async
        else:

            def record(self: Any, *args: Any, _name: str = name, **kwargs: Any) -> None:
                calls.append((_name, args, kwargs))

            namespace[name] = record
    return types.new_class("Recording", (base,), exec_body=lambda body: body.update(namespace)), calls


def replayed_per_step(replay: Callable[[], None], repeats: int, steps: int) -> float:
    """CPU seconds per step of replaying a run's hook calls into fresh hooks, in a tight loop."""
    replay()
    start = time.process_time()
    for _ in range(repeats):
        replay()
    return (time.process_time() - start) / (repeats * steps)


def report(title: str, samples: Samples, steps: int, inside: Dict[str, float]) -> None:
    runs = len(samples["bare"]["cpu"])
    print(f"\n{title}: {steps} steps per run, {runs} runs of each kind (medians)")
    print(f"  {'':<20} {'wall':>10} {'CPU':>10} {'CPU added per step':>20} {'hooks alone':>14}")
    for name, figures in samples.items():
        wall, cpu = statistics.median(figures["wall"]), statistics.median(figures["cpu"])
        added = f"{added_per_step(samples, name, 'bare', steps) * 1e6:9.1f} µs" if name != "bare" else ""
        own = f"{inside[name] * 1e6:9.1f} µs" if name in inside else ""
        print(f"  {name:<20} {wall * 1e3:7.2f} ms {cpu * 1e3:7.2f} ms {added:>20} {own:>14}")
    print("  CPU added per step: over the bare run, CPU time of the whole process (every thread)")
    print("  hooks alone: the run's hook calls replayed into fresh hooks in a loop, CPU time per step beyond a no-op")


# ---- LangGraph ----------------------------------------------------------------------------------


def langgraph_runs(steps: int, pool: RegulatorPool, runs: int) -> None:
    from langchain_core.callbacks import BaseCallbackHandler
    from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
    from langchain_core.messages import AIMessage
    from langchain_core.tools import tool

    from veltkit.langchain import VeltCallbackHandler

    class NoOpHandler(BaseCallbackHandler):
        """Takes the callbacks VeltCallbackHandler takes and does nothing: what LangChain charges for a handler.

        It must define the chat-model callback: without it LangChain falls back to the text-model
        one and formats every message of the conversation into a prompt text on every model call.
        """

        ignore_chain = ignore_retriever = ignore_retry = ignore_custom_event = True
        raise_error = run_inline = True

        def on_chat_model_start(self, *args: Any, **kwargs: Any) -> None:
            pass

        def flush(self) -> None:
            pass

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from langgraph.prebuilt import create_react_agent

    class StepModel(GenericFakeChatModel):
        def bind_tools(self, tools: Any, **kwargs: Any) -> Any:
            return self

    def replies() -> Iterator[AIMessage]:
        for number in range(steps):
            name = TOOLS[number % 2]
            call = {"name": name, "args": {"query": f"redis {number}"}, "id": f"c{number}"}
            usage = {"input_tokens": 40, "output_tokens": 8, "total_tokens": 48}
            yield AIMessage(content="", tool_calls=[call], usage_metadata=usage)  # type: ignore[typeddict-item]
        yield AIMessage(content=ANSWER)

    @tool
    def search(query: str) -> str:
        """Search the documentation."""
        return f"found {query}"

    @tool
    def fetch(query: str) -> str:
        """Fetch a page."""
        return f"page {query}"

    def run(handler_for: Optional[Callable[[], Any]]) -> Callable[[], None]:
        def go() -> None:
            handler = handler_for() if handler_for is not None else None
            agent = create_react_agent(StepModel(messages=replies()), [search, fetch])
            config: Dict[str, Any] = {"recursion_limit": 4 * steps + 10}
            if handler is not None:
                config["callbacks"] = [handler]
            agent.invoke({"messages": [("user", QUESTION)]}, config=config)

        return go

    variants = {
        "bare": run(None),
        "no-op handler": run(NoOpHandler),
        "handler, regulator": run(lambda: VeltCallbackHandler(velt.Regulator.for_user("bench"))),
        "handler, pool": run(lambda: VeltCallbackHandler.for_pool(pool, "lg-bench")),
    }
    samples = timed_runs(variants, runs)

    recorder, calls = recording(BaseCallbackHandler, LANGCHAIN_CALLBACKS, asynchronous=False)
    run(recorder)()

    def replay(make: Callable[[], Any]) -> Callable[[], None]:
        def go() -> None:
            handler = make()
            for name, args, kwargs in calls:
                getattr(handler, name)(*args, **kwargs)
            handler.flush()

        return go

    no_op = replayed_per_step(replay(NoOpHandler), runs * 5, steps)
    inside = {
        "handler, regulator": replayed_per_step(
            replay(lambda: VeltCallbackHandler(velt.Regulator.for_user("bench"))), runs * 5, steps
        )
        - no_op,
        "handler, pool": replayed_per_step(
            replay(lambda: VeltCallbackHandler.for_pool(pool, "lg-bench")), runs, steps
        )
        - no_op,
    }
    report("LangGraph prebuilt ReAct agent, langchain-core fake chat model", samples, steps, inside)
    machinery = added_per_step(samples, "no-op handler", "bare", steps)
    own = added_per_step(samples, "handler, regulator", "no-op handler", steps)
    print(f"  LangChain's own callback machinery, switched on by any handler: {machinery * 1e6:.1f} µs per step;")
    print(f"  the handler over a regulator beyond a no-op handler: {own * 1e6:.1f} µs per step")


# ---- OpenAI Agents SDK --------------------------------------------------------------------------


def agents_runs(steps: int, pool: RegulatorPool, runs: int) -> None:
    from agents import Agent, ModelResponse, RunHooks, Runner, Usage, function_tool, set_tracing_disabled
    from agents.models.interface import Model
    from openai.types.responses import ResponseFunctionToolCall, ResponseOutputMessage, ResponseOutputText

    from veltkit.agents import VeltRunHooks

    set_tracing_disabled(True)

    class StepModel(Model):
        """Answers from memory: one tool call per step, then the answer."""

        def __init__(self) -> None:
            self.calls = 0

        async def get_response(self, *args: Any, **kwargs: Any) -> ModelResponse:
            number = self.calls
            self.calls += 1
            usage = Usage(requests=1, input_tokens=40, output_tokens=8, total_tokens=48)
            if number < steps:
                call = ResponseFunctionToolCall(
                    type="function_call",
                    call_id=f"c{number}",
                    name=TOOLS[number % 2],
                    arguments=f'{{"query": "redis {number}"}}',
                )
                return ModelResponse(output=[call], usage=usage, response_id=None)
            text = ResponseOutputText(type="output_text", text=ANSWER, annotations=[])
            message = ResponseOutputMessage(
                type="message", id="m", role="assistant", status="completed", content=[text]
            )
            return ModelResponse(output=[message], usage=usage, response_id=None)

        def stream_response(self, *args: Any, **kwargs: Any) -> Any:
            raise NotImplementedError

    @function_tool
    def search(query: str) -> str:
        """Search the documentation."""
        return f"found {query}"

    @function_tool
    def fetch(query: str) -> str:
        """Fetch a page."""
        return f"page {query}"

    class RegulatorCallsOnly(RunHooks):  # type: ignore[misc]
        """Makes the regulator calls the hooks make in a step and nothing else: what any such hooks pay at least.

        No turns, guards, threads, timing or reading of the answer: the events are made from what
        each hook gets, a decision is asked after each answer and tool result, and the instructions
        ask for the corrections before each model call, as VeltRunHooks does.
        """

        def __init__(self) -> None:
            self.regulator = velt.Regulator.for_user("bench")
            self.regulator.on_event(velt.LLMEvent.turn_start(QUESTION))

        def instructions(self, base: str) -> Callable[[Any, Any], Any]:
            regulator = self.regulator

            async def build(context: Any, agent: Any) -> str:
                prelude = regulator.corrections_prelude()
                return f"{base}\n\n{prelude}" if prelude else base

            build.__signature__ = inspect.signature(build)  # type: ignore[attr-defined]
            return build

        async def on_llm_end(self, context: Any, agent: Any, response: Any) -> None:
            self.regulator.on_event(velt.LLMEvent.turn_complete(""))
            self.regulator.on_event(velt.LLMEvent.cost(response.usage.input_tokens, response.usage.output_tokens, 1))
            self.regulator.decide()

        async def on_tool_start(self, context: Any, agent: Any, tool: Any) -> None:
            self.regulator.on_event(velt.LLMEvent.tool_call(context.tool_name, context.tool_arguments))

        async def on_tool_end(self, context: Any, agent: Any, tool: Any, result: Any) -> None:
            self.regulator.on_event(velt.LLMEvent.tool_result(context.tool_name, True, 1))
            self.regulator.decide()

    def run(hooks_for: Optional[Callable[[], Any]]) -> Callable[[], None]:
        def go() -> None:
            hooks = hooks_for() if hooks_for is not None else None
            instructions: Any = hooks.instructions("You help.") if hooks is not None else "You help."
            agent = Agent(name="bench", instructions=instructions, tools=[search, fetch], model=StepModel())
            asyncio.run(Runner.run(agent, QUESTION, hooks=hooks, max_turns=steps + 5))

        return go

    variants = {
        "bare": run(None),
        "regulator calls only": run(RegulatorCallsOnly),
        "hooks, regulator": run(lambda: VeltRunHooks(velt.Regulator.for_user("bench"))),
        "hooks, pool": run(lambda: VeltRunHooks.for_pool(pool, "ag-bench")),
    }
    samples = timed_runs(variants, runs)

    recorder, calls = recording(RunHooks, AGENTS_HOOKS, asynchronous=True)

    async def record_instructions(context: Any, agent: Any) -> str:
        calls.append(("instructions", (context, agent), {}))
        return "You help."

    recorded = Agent(name="bench", instructions=record_instructions, tools=[search, fetch], model=StepModel())
    asyncio.run(Runner.run(recorded, QUESTION, hooks=recorder(), max_turns=steps + 5))

    def replay(make: Callable[[], Any]) -> Callable[[], None]:
        async def go_async() -> None:
            hooks = make()
            instructions = hooks.instructions("You help.") if isinstance(hooks, VeltRunHooks) else record_noop
            for name, args, kwargs in calls:
                if name == "instructions":
                    await instructions(*args)
                else:
                    await getattr(hooks, name)(*args, **kwargs)
            hooks.flush() if isinstance(hooks, VeltRunHooks) else None

        return lambda: asyncio.run(go_async())

    async def record_noop(context: Any, agent: Any) -> str:
        return "You help."

    no_op = replayed_per_step(replay(RunHooks), runs * 5, steps)
    inside = {
        "hooks, regulator": replayed_per_step(
            replay(lambda: VeltRunHooks(velt.Regulator.for_user("bench"))), runs * 5, steps
        )
        - no_op,
        "hooks, pool": replayed_per_step(replay(lambda: VeltRunHooks.for_pool(pool, "ag-bench")), runs, steps)
        - no_op,
    }
    report("OpenAI Agents SDK, a custom model answering from memory", samples, steps, inside)
    floor = added_per_step(samples, "regulator calls only", "bare", steps)
    own = added_per_step(samples, "hooks, regulator", "regulator calls only", steps)
    print(f"  the regulator calls of a step alone, with dynamic instructions: {floor * 1e6:.1f} µs per step;")
    print(f"  the hooks over a regulator beyond those calls: {own * 1e6:.1f} µs per step")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=60)
    parser.add_argument("--steps", type=int, default=20)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory, RegulatorPool(SQLiteStore(f"{directory}/state.sqlite3")) as pool:
        langgraph_runs(options.steps, pool, options.runs)
        agents_runs(options.steps, pool, options.runs)


if __name__ == "__main__":
    main()
