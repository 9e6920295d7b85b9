"""The OpenAI Agents SDK hooks in real runs against the fake OpenAI server: loops stopped, corrections carried."""

from __future__ import annotations

import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
from typing import Any, Iterator, Optional

import pytest

import velt

try:
    from agents import Agent, OpenAIResponsesModel, Runner, function_tool, set_tracing_disabled
    from openai import AsyncOpenAI
except ImportError as error:  # pragma: no cover - depends on the environment
    if os.environ.get("CI"):
        raise
    pytest.skip(f"openai-agents is needed ({error}); outside CI this skips", allow_module_level=True)

from support.fake_openai import FakeOpenAI, Reply, ToolCall, Usage
from support.hook_targets import Target, target  # noqa: F401 - the fixture
from veltkit.agents import LoopGuardTripped, VeltCircuitBreak, VeltRunHooks
from veltkit.guards import GUARD_SUGGESTIONS

TOOL_LOOP_SUGGESTION = (
    "Agent repeatedly called the same tool without progress. Break the loop: re-prompt with a different "
    "approach, escalate to the user, or mark the task unresolved."
)
PRELUDE_HEADER = "User has previously corrected responses on this topic with:\n"
QUESTION = "configure the redis cache eviction policy"
INSTRUCTIONS = "You help with caches."


@pytest.fixture(autouse=True, scope="module")
def no_trace_export() -> Iterator[None]:
    set_tracing_disabled(True)  # the SDK would otherwise try to send its traces to OpenAI
    yield


@pytest.fixture(autouse=True)
def collect_garbage_here() -> Iterator[None]:
    yield
    gc.collect()  # regulators caught in a raised stop's traceback are released on this thread


class Searches:
    def __init__(self) -> None:
        self.runs: list[str] = []

        @function_tool
        def search(query: str) -> str:
            """Search the documentation."""
            self.runs.append(query)
            return f"nothing found for {query}"

        self.tool = search


def tool_call(number: int, name: str, arguments: dict[str, Any]) -> Reply:
    return Reply(tool_calls=(ToolCall(f"call_{number}", name, json.dumps(arguments)),), usage=Usage(30, 6))


def run(server: FakeOpenAI, hooks: VeltRunHooks, tools: list[Any], text: str = QUESTION, mode: str = "sync") -> Any:
    model = OpenAIResponsesModel("gpt-4o-mini", AsyncOpenAI(base_url=server.base_url, api_key="test", max_retries=0))
    agent = Agent(name="helper", instructions=hooks.instructions(INSTRUCTIONS), tools=tools, model=model)
    if mode == "streamed":

        async def streamed() -> Any:
            result = Runner.run_streamed(agent, text, hooks=hooks, max_turns=25)
            async for _ in result.stream_events():
                pass
            return result

        return asyncio.run(streamed())
    return Runner.run_sync(agent, text, hooks=hooks, max_turns=25)


def instructions_sent(server: FakeOpenAI) -> list[Optional[str]]:
    return [exchange.request.get("instructions") for exchange in server.exchanges]


@pytest.mark.parametrize("mode", ["sync", "streamed"])
def test_endless_search_with_new_arguments_ends_in_a_circuit_break(mode: str, target: Target) -> None:
    hooks = target.hooks(VeltRunHooks)
    searches = Searches()
    script = [tool_call(n, "search", {"query": f"redis eviction {n}"}) for n in range(20)]
    with FakeOpenAI(script) as server, pytest.raises(VeltCircuitBreak) as caught:
        run(server, hooks, [searches.tool], mode=mode)
    stop = caught.value
    assert stop.reason is not None and stop.reason.kind == "repeated_tool_call_loop"
    assert stop.reason.tool_name == "search"
    assert stop.suggestion == TOOL_LOOP_SUGGESTION
    assert TOOL_LOOP_SUGGESTION in str(stop)
    assert 5 <= len(searches.runs) <= 6
    assert hooks.failures == 0


@pytest.mark.parametrize("mode", ["sync", "streamed"])
def test_endless_identical_search_is_stopped_by_the_guard(mode: str, target: Target) -> None:
    hooks = target.hooks(VeltRunHooks)
    searches = Searches()
    script = [tool_call(n, "search", {"query": "redis eviction"}) for n in range(20)]
    with FakeOpenAI(script) as server, pytest.raises(LoopGuardTripped) as caught:
        run(server, hooks, [searches.tool], mode=mode)
    assert (caught.value.kind, caught.value.tool, caught.value.count) == ("same_call", "search", 3)
    assert caught.value.suggestion == GUARD_SUGGESTIONS["same_call"]
    assert len(searches.runs) <= 4


def test_a_stop_ends_with_its_run(target: Target) -> None:
    hooks = target.hooks(VeltRunHooks)
    searches = Searches()
    with FakeOpenAI([tool_call(n, "search", {"query": "redis eviction"}) for n in range(20)]) as server:
        with pytest.raises(LoopGuardTripped):
            run(server, hooks, [searches.tool])
    # The next run is a new turn: the same call is allowed again, and the run completes.
    final = "Configure the redis cache eviction policy as allkeys-lru."
    script = [tool_call(0, "search", {"query": "redis eviction"}), Reply(content=final, usage=Usage(50, 14))]
    with FakeOpenAI(script) as server:
        assert run(server, hooks, [searches.tool]).final_output == final
    hooks.flush()
    assert target.read(lambda r: r.tool_counts_by_name()) == {"search": 1}


def test_a_tool_failing_the_same_way_is_stopped() -> None:
    attempts: list[str] = []

    @function_tool
    def deploy(target: str) -> str:
        """Deploy the service."""
        attempts.append(target)
        raise RuntimeError("cluster is read-only")

    hooks = VeltRunHooks(velt.Regulator.for_user("alice"))
    script = [tool_call(n, "deploy", {"target": f"eu-{n}"}) for n in range(20)]
    with FakeOpenAI(script) as server, pytest.raises(LoopGuardTripped) as caught:
        run(server, hooks, [deploy], "deploy the service")
    assert (caught.value.kind, caught.value.tool, caught.value.count) == ("same_error", "deploy", 3)
    assert len(attempts) == 3


def test_a_normal_run_passes_untouched_and_is_fed_to_the_regulator(target: Target) -> None:
    hooks = target.hooks(VeltRunHooks)
    searches = Searches()
    final = "Configure the redis cache eviction policy as allkeys-lru."
    script = [tool_call(0, "search", {"query": "redis eviction"}), Reply(content=final, usage=Usage(50, 14))]
    with FakeOpenAI(script) as server:
        result = run(server, hooks, [searches.tool])
        sent = instructions_sent(server)
    assert result.final_output == final
    assert searches.runs == ["redis eviction"]
    assert sent == [INSTRUCTIONS, INSTRUCTIONS]
    assert hooks.failures == 0
    hooks.flush()
    assert target.read(lambda r: r.tool_counts_by_name()) == {"search": 1}
    assert target.read(lambda r: r.tool_failure_count()) == 0
    assert target.read(lambda r: r.total_tokens_out()) == 6 + 14
    assert target.read(lambda r: r.decide().kind) == "continue"


def test_corrections_filed_in_one_run_reach_the_next_runs_instructions(target: Target) -> None:
    hooks = target.hooks(VeltRunHooks)
    corrections = ["no, allkeys-lru", "the cache has no TTLs", "allkeys-lru!"]
    searches = Searches()
    with FakeOpenAI([Reply(content="Use volatile-lru for the redis cache eviction policy.", usage=Usage(9, 9))]) as server:
        run(server, hooks, [])
        first = instructions_sent(server)
    for text in corrections:
        hooks.feed(velt.LLMEvent.user_correction(text, True))

    script = [
        tool_call(0, "search", {"query": "lru"}),
        Reply(content="Set allkeys-lru for the redis cache eviction policy.", usage=Usage(9, 9)),
    ]
    with FakeOpenAI(script) as server:
        run(server, hooks, [searches.tool])
        second = instructions_sent(server)
    with FakeOpenAI([Reply(content="Deploy with kubectl apply.", usage=Usage(9, 9))]) as server:
        run(server, hooks, [], "deploy the kubernetes manifests")
        third = instructions_sent(server)

    prelude = PRELUDE_HEADER + "\n".join(f"- {text}" for text in reversed(corrections))
    assert first == [INSTRUCTIONS]
    assert second == [f"{INSTRUCTIONS}\n\n{prelude}"] * 2  # every model call of the turn
    assert third == [INSTRUCTIONS]  # another topic gets no reminder
    assert hooks.failures == 0


def own_instructions_as_text(context: Any, agent: Any) -> str:
    return INSTRUCTIONS


async def own_instructions_awaited(context: Any, agent: Any) -> str:
    await asyncio.sleep(0)
    return INSTRUCTIONS


@pytest.mark.parametrize(
    "base", [INSTRUCTIONS, own_instructions_as_text, own_instructions_awaited], ids=["text", "function", "coroutine"]
)
def test_the_agents_own_instructions_in_any_form_come_first_then_the_corrections(base: Any) -> None:
    hooks = VeltRunHooks(velt.Regulator.for_user("u"))
    corrections = ["no, allkeys-lru", "the cache has no TTLs", "allkeys-lru!"]
    replies = [Reply(content="Set allkeys-lru for the redis cache eviction policy.", usage=Usage(9, 9))]
    sent = []
    for _ in range(2):
        with FakeOpenAI(replies) as server:
            model = OpenAIResponsesModel(
                "gpt-4o-mini", AsyncOpenAI(base_url=server.base_url, api_key="test", max_retries=0)
            )
            agent = Agent(name="helper", instructions=hooks.instructions(base), model=model)
            Runner.run_sync(agent, QUESTION, hooks=hooks)
            sent += instructions_sent(server)
        for text in corrections:
            hooks.feed(velt.LLMEvent.user_correction(text, True))
    prelude = PRELUDE_HEADER + "\n".join(f"- {text}" for text in reversed(corrections))
    assert sent == [INSTRUCTIONS, f"{INSTRUCTIONS}\n\n{prelude}"]
    assert hooks.failures == 0


def test_a_run_on_another_thread_never_touches_the_regulator_there() -> None:
    regulator = velt.Regulator.for_user("alice")
    hooks = VeltRunHooks(regulator)
    searches = Searches()
    final = "Configure the redis cache eviction policy as allkeys-lru."
    script = [
        Reply(
            tool_calls=tuple(ToolCall(f"c{n}", "search", json.dumps({"query": f"redis {n}"})) for n in range(3)),
            usage=Usage(30, 6),
        ),
        Reply(content=final, usage=Usage(50, 14)),
    ]
    outcome: list[Any] = []

    def work() -> None:
        try:
            outcome.append(run(server, hooks, [searches.tool]).final_output)
        except BaseException as fault:  # the regulator's thread fault derives from BaseException
            outcome.append(fault)

    with FakeOpenAI(script) as server:
        worker = threading.Thread(target=work)
        worker.start()
        while worker.is_alive():
            hooks.flush()  # the owner thread applies what has queued up so far
            worker.join(timeout=0.001)
        instructions = instructions_sent(server)
    assert outcome == [final]
    assert instructions == [INSTRUCTIONS, INSTRUCTIONS]  # no prelude can be asked for off the thread
    hooks.flush()
    assert hooks.enforcer.pending == 0
    assert regulator.tool_counts_by_name() == {"search": 3}
    assert regulator.total_tokens_out() == 20
    assert hooks.failures == 0


def test_without_the_sdk_the_hooks_name_their_extra() -> None:
    script = textwrap.dedent(
        """
        import sys

        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("agents", "openai"):
                    raise ModuleNotFoundError(name, name=name)
                return None

        sys.meta_path.insert(0, Refuse())
        import veltkit.agents
        try:
            veltkit.agents.VeltRunHooks
        except ImportError as error:
            print(error)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert 'pip install "velt[openai-agents]"' in result.stdout
