"""The LangChain handler in real LangGraph agents: loops stopped, corrections carried, threads respected."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import itertools
import logging
import os
import subprocess
import sys
import textwrap
import threading
import uuid
import warnings
from typing import Any, Iterator

import pytest

import velt

try:
    from langchain_core.language_models.chat_models import BaseChatModel
    from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
    from langchain_core.messages import AIMessage, AIMessageChunk, BaseMessage, HumanMessage
    from langchain_core.outputs import ChatGeneration, ChatGenerationChunk, ChatResult
    from langchain_core.runnables import RunnableConfig
    from langchain_core.tools import tool

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from langgraph.prebuilt import ToolNode, create_react_agent
except ImportError as error:  # pragma: no cover - depends on the environment
    if os.environ.get("CI"):
        raise
    pytest.skip(f"langchain-core and langgraph are needed ({error}); outside CI this skips", allow_module_level=True)

from support.hook_targets import Target, target  # noqa: F401 - the fixture
from veltkit.guards import GUARD_SUGGESTIONS, GuardConfig
from veltkit.langchain import LoopGuardTripped, VeltCallbackHandler, VeltCircuitBreak

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::PendingDeprecationWarning")

TOOL_LOOP_SUGGESTION = (
    "Agent repeatedly called the same tool without progress. Break the loop: re-prompt with a different "
    "approach, escalate to the user, or mark the task unresolved."
)
PRELUDE_HEADER = "User has previously corrected responses on this topic with:\n"
QUESTION = "configure the redis cache eviction policy"
FINAL = "Configure the redis cache eviction policy as allkeys-lru."


@pytest.fixture(autouse=True)
def collect_garbage_here() -> Iterator[None]:
    # Regulators caught in reference cycles (a raised stop's traceback) are released on this thread,
    # not by a collection that happens to start on a worker thread of a later test.
    yield
    gc.collect()


class ScriptedModel(GenericFakeChatModel):
    """langchain-core's fake chat model, answering from a script, keeping the prompts it was sent."""

    prompts: list[list[BaseMessage]] = []

    def bind_tools(self, tools: Any, **kwargs: Any) -> ScriptedModel:
        return self

    def _generate(self, messages: list[BaseMessage], *args: Any, **kwargs: Any) -> ChatResult:
        self.prompts.append(list(messages))
        return super()._generate(messages, *args, **kwargs)


def scripted(replies: Iterator[AIMessage]) -> ScriptedModel:
    return ScriptedModel(messages=replies, prompts=[])


def tool_calls_forever(same_arguments: bool) -> Iterator[AIMessage]:
    for number in itertools.count():
        query = "redis eviction" if same_arguments else f"redis eviction {number}"
        yield AIMessage(content="", tool_calls=[{"name": "search", "args": {"query": query}, "id": f"call_{number}"}])


def answer(text: str, tokens_in: int = 20, tokens_out: int = 10) -> AIMessage:
    return AIMessage(
        content=text,
        usage_metadata={"input_tokens": tokens_in, "output_tokens": tokens_out, "total_tokens": tokens_in + tokens_out},
    )


class Searches:
    """The `search` tool, counting its runs and the threads it ran on."""

    def __init__(self) -> None:
        self.runs: list[str] = []

        @tool
        def search(query: str) -> str:
            """Search the documentation."""
            self.runs.append(threading.current_thread().name)
            return f"nothing found for {query}"

        self.tool = search


def run_agent(model: ScriptedModel, handler: VeltCallbackHandler, tools: Any, text: str, mode: str) -> Any:
    agent = create_react_agent(model, tools, prompt=handler.prompt)
    state = {"messages": [("user", text)]}
    config = {"callbacks": [handler], "recursion_limit": 60}
    if mode == "async":
        return asyncio.run(agent.ainvoke(state, config=config))
    return agent.invoke(state, config=config)


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_endless_search_with_new_arguments_ends_in_a_circuit_break(mode: str, target: Target) -> None:
    handler = target.hooks(VeltCallbackHandler)
    searches = Searches()
    with pytest.raises(VeltCircuitBreak) as caught:
        run_agent(scripted(tool_calls_forever(False)), handler, [searches.tool], QUESTION, mode)
    stop = caught.value
    assert stop.decision.kind == "circuit_break"
    assert stop.reason is not None and stop.reason.kind == "repeated_tool_call_loop"
    assert stop.reason.tool_name == "search"
    assert stop.suggestion == TOOL_LOOP_SUGGESTION
    assert str(stop) == f"repeated_tool_call_loop: {TOOL_LOOP_SUGGESTION}"
    assert 5 <= len(searches.runs) <= 6
    assert handler.failures == 0


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_endless_identical_search_is_stopped_by_the_guard(mode: str, target: Target) -> None:
    handler = target.hooks(VeltCallbackHandler)
    searches = Searches()
    with pytest.raises(LoopGuardTripped) as caught:
        run_agent(scripted(tool_calls_forever(True)), handler, [searches.tool], QUESTION, mode)
    assert (caught.value.kind, caught.value.tool, caught.value.count) == ("same_call", "search", 3)
    assert caught.value.suggestion == GUARD_SUGGESTIONS["same_call"]
    assert len(searches.runs) <= 4


def test_a_stop_ends_with_its_turn(target: Target) -> None:
    handler = target.hooks(VeltCallbackHandler)
    searches = Searches()
    with pytest.raises(LoopGuardTripped):
        run_agent(scripted(tool_calls_forever(True)), handler, [searches.tool], QUESTION, "sync")
    # The next user message opens a new turn: the same call is allowed again, and the run completes.
    replies = iter(
        [
            AIMessage(content="", tool_calls=[{"name": "search", "args": {"query": "redis eviction"}, "id": "c9"}]),
            answer("Configure the redis cache eviction policy as allkeys-lru."),
        ]
    )
    result = run_agent(scripted(replies), handler, [searches.tool], QUESTION + " now", "sync")
    assert result["messages"][-1].content.startswith("Configure")
    handler.flush()
    assert target.read(lambda r: r.tool_counts_by_name()) == {"search": 1}


def test_a_tool_failing_the_same_way_is_stopped_even_when_the_graph_swallows_errors() -> None:
    # The tool node turns every error into a message for the model; the guard's stop still ends the run.
    runs = []

    @tool
    def deploy(target: str) -> str:
        """Deploy the service."""
        runs.append(target)
        raise ValueError("cluster is read-only")

    def attempts() -> Iterator[AIMessage]:
        for number in itertools.count():
            yield AIMessage(content="", tool_calls=[{"name": "deploy", "args": {"target": f"eu-{number}"}, "id": f"c{number}"}])

    handler = VeltCallbackHandler(velt.Regulator.for_user("alice"))
    agent = create_react_agent(scripted(attempts()), ToolNode([deploy], handle_tool_errors=True))
    with pytest.raises(LoopGuardTripped) as caught:
        agent.invoke({"messages": [("user", "deploy the service")]}, config={"callbacks": [handler]})
    assert (caught.value.kind, caught.value.tool, caught.value.count) == ("same_error", "deploy", 3)
    assert len(runs) == 3


def test_a_normal_run_passes_untouched_and_is_fed_to_the_regulator(target: Target) -> None:
    handler = target.hooks(VeltCallbackHandler)
    searches = Searches()
    final = FINAL
    replies = iter(
        [
            AIMessage(content="", tool_calls=[{"name": "search", "args": {"query": "redis eviction"}, "id": "c1"}]),
            answer(final, tokens_in=40, tokens_out=17),
        ]
    )
    model = scripted(replies)
    result = run_agent(model, handler, [searches.tool], QUESTION, "sync")

    assert result["messages"][-1].content == final
    assert len(searches.runs) == 1
    assert [p[-1].content for p in model.prompts if isinstance(p[-1], HumanMessage)] == [QUESTION]
    assert handler.failures == 0
    handler.flush()
    assert target.read(lambda r: r.tool_counts_by_name()) == {"search": 1}
    assert target.read(lambda r: r.tool_failure_count()) == 0
    assert target.read(lambda r: r.total_tokens_out()) == 17
    assert target.read(lambda r: r.decide().kind) == "continue"


def test_corrections_filed_in_one_run_reach_the_next_runs_prompt(target: Target) -> None:
    handler = target.hooks(VeltCallbackHandler)
    first = scripted(iter([answer("Use volatile-lru for the redis cache eviction policy.")]))
    run_agent(first, handler, [], QUESTION, "sync")
    corrections = ["no, allkeys-lru", "the cache has no TTLs", "allkeys-lru!"]
    for text in corrections:
        handler.feed(velt.LLMEvent.user_correction(text, True))

    second = scripted(iter([answer("Set allkeys-lru for the redis cache eviction policy.")]))
    result = run_agent(second, handler, [], QUESTION, "sync")

    expected_prelude = PRELUDE_HEADER + "\n".join(f"- {text}" for text in reversed(corrections))
    assert second.prompts[0][-1].content == f"{expected_prelude}\n\nCurrent request: {QUESTION}"
    assert result["messages"][0].content == QUESTION  # the graph's own state keeps the user's words
    assert handler.failures == 0

    # Another topic gets no reminder.
    third = scripted(iter([answer("Deploy with kubectl apply.")]))
    run_agent(third, handler, [], "deploy the kubernetes manifests", "sync")
    assert third.prompts[0][-1].content == "deploy the kubernetes manifests"


def test_corrections_reach_every_model_call_of_the_turn_and_the_turn_opens_once() -> None:
    regulator = velt.Regulator.for_user("alice")
    handler = VeltCallbackHandler(regulator)
    run_agent(scripted(iter([answer("Use volatile-lru.")])), handler, [], QUESTION, "sync")
    for text in ["allkeys-lru", "no, allkeys-lru", "allkeys-lru please"]:
        handler.feed(velt.LLMEvent.user_correction(text, True))
    searches = Searches()
    model = scripted(
        iter(
            [
                AIMessage(content="", tool_calls=[{"name": "search", "args": {"query": "lru"}, "id": "c1"}]),
                answer("Set allkeys-lru for the redis cache eviction policy."),
            ]
        )
    )
    run_agent(model, handler, [searches.tool], QUESTION, "sync")
    assert len(model.prompts) == 2
    for prompt in model.prompts:
        human = [m for m in prompt if isinstance(m, HumanMessage)]
        assert human[-1].content.startswith(PRELUDE_HEADER)
    handler.flush()
    # One turn: the tool call of the first model call is still in it.
    assert regulator.tool_counts_by_name() == {"search": 1}


FIRST = HumanMessage(QUESTION)
STEP = [AIMessage(content="", tool_calls=[{"name": "search", "args": {"query": "lru"}, "id": "c1"}])]


@pytest.mark.parametrize(
    "history, opens_a_turn",
    [
        ([FIRST, *STEP, AIMessage("searched")], False),  # the loop went on
        ([FIRST, *STEP, HumanMessage("and the ttl?")], True),  # the user wrote again
        ([FIRST, HumanMessage("and the ttl?"), AIMessage("searched")], True),  # an edited history, as long
        ([FIRST, *STEP, HumanMessage(QUESTION)], True),  # the same words asked again are a new message
        ([HumanMessage("something else"), *STEP, AIMessage("searched")], True),  # another conversation
        ([FIRST], False),  # the same call again
    ],
)
def test_a_turn_opens_only_for_a_new_human_message_whatever_came_before(
    history: list[BaseMessage], opens_a_turn: bool
) -> None:
    regulator = velt.Regulator.for_user("alice")
    handler = VeltCallbackHandler(regulator)
    handler.on_chat_model_start({}, [[FIRST]], run_id=uuid.uuid4())
    handler.on_chat_model_start({}, [[FIRST, *STEP]], run_id=uuid.uuid4())
    tool_run = uuid.uuid4()
    handler.on_tool_start({"name": "search"}, "lru", run_id=tool_run, inputs={"query": "lru"})
    handler.on_tool_end("found", run_id=tool_run)
    handler.on_chat_model_start({}, [history], run_id=uuid.uuid4())
    # A new turn forgets the tool calls of the turn before.
    assert regulator.tool_counts_by_name() == ({} if opens_a_turn else {"search": 1})


def test_a_model_called_inside_a_tool_neither_opens_nor_answers_the_users_turn() -> None:
    regulator = velt.Regulator.for_user("alice")
    drifted: list[velt.Decision] = []
    handler = VeltCallbackHandler(regulator, on_scope_drift=drifted.append)
    inner = scripted(iter([answer("Bananas grow in tropical gardens.", tokens_in=5, tokens_out=7)]))

    @tool
    def summarize(text: str, config: RunnableConfig) -> str:
        """Summarize a text with a model of its own."""
        return str(inner.invoke([HumanMessage(f"summarize: {text}")], config=config).content)

    calls = [{"name": "summarize", "args": {"text": "redis docs"}, "id": "c1"}]
    outer = scripted(iter([AIMessage(content="", tool_calls=calls), answer(FINAL, tokens_in=40, tokens_out=17)]))
    run_agent(outer, handler, [summarize], QUESTION, "sync")
    assert len(inner.prompts) == 1  # the tool's model really ran, with the run's callbacks
    handler.flush()
    assert regulator.tool_counts_by_name() == {"summarize": 1}  # still the user's turn
    assert regulator.total_tokens_out() == 7 + 17  # its tokens are spent all the same
    assert drifted == []  # its off-topic answer is not the user's answer
    assert regulator.decide().kind == "continue"


def test_token_counts_beyond_an_events_range_are_clamped_for_a_model_inside_a_tool_too() -> None:
    regulator = velt.Regulator.for_user("alice")
    handler = VeltCallbackHandler(regulator, on_scope_drift=None)
    inner = scripted(iter([answer("A summary.", tokens_in=5, tokens_out=2**40)]))

    @tool
    def summarize(text: str, config: RunnableConfig) -> str:
        """Summarize a text with a model of its own."""
        return str(inner.invoke([HumanMessage(f"summarize: {text}")], config=config).content)

    calls = [{"name": "summarize", "args": {"text": "redis docs"}, "id": "c1"}]
    outer = scripted(iter([AIMessage(content="", tool_calls=calls), answer(FINAL, tokens_in=40, tokens_out=17)]))
    run_agent(outer, handler, [summarize], QUESTION, "sync")
    handler.flush()
    assert (regulator.total_tokens_out(), handler.failures) == (4294967295, 0)  # the total saturates there


def test_scope_drift_goes_to_the_callback_and_by_default_to_a_warning(caplog: pytest.LogCaptureFixture) -> None:
    drifted: list[velt.Decision] = []
    handler = VeltCallbackHandler(velt.Regulator.for_user("alice"), on_scope_drift=drifted.append)
    off_topic = "Bananas and mangoes grow well in tropical gardens with plenty of sunshine."
    run_agent(scripted(iter([answer(off_topic)])), handler, [], QUESTION, "sync")
    assert [d.kind for d in drifted] == ["scope_drift_warn"]
    assert drifted[0].drift_score is not None and drifted[0].drift_score >= 0.5

    default = VeltCallbackHandler(velt.Regulator.for_user("bob"))
    with caplog.at_level(logging.WARNING, logger="veltkit"):
        run_agent(scripted(iter([answer(off_topic)])), default, [], QUESTION, "sync")
    assert any("drifted" in record.getMessage() for record in caplog.records if record.name == "veltkit")


class LogprobModel(BaseChatModel):
    """A chat model that streams its answer with per-token logprobs, as OpenAI-compatible providers do."""

    tokens: list[tuple[str, float]]

    @property
    def _llm_type(self) -> str:
        return "logprob-fake"

    def _generate(self, messages: list[BaseMessage], stop: Any = None, run_manager: Any = None, **kwargs: Any) -> ChatResult:
        text = "".join(token for token, _ in self.tokens)
        return ChatResult(generations=[ChatGeneration(message=AIMessage(content=text))])

    def _stream(self, messages: list[BaseMessage], stop: Any = None, run_manager: Any = None, **kwargs: Any) -> Iterator[ChatGenerationChunk]:
        for token, logprob in self.tokens:
            logprobs = {"content": [{"token": token, "logprob": logprob, "top_logprobs": []}]}
            chunk = ChatGenerationChunk(message=AIMessageChunk(content=token), generation_info={"logprobs": logprobs})
            if run_manager is not None:
                run_manager.on_llm_new_token(token, chunk=chunk, logprobs=logprobs)
            yield chunk


def test_streamed_tokens_carry_their_logprobs() -> None:
    regulator = velt.Regulator.for_user("alice")
    handler = VeltCallbackHandler(regulator)
    model = LogprobModel(tokens=[("Set", -0.01), (" allkeys", -0.2), ("-lru", -0.05)])
    streamed = "".join(str(c.content) for c in model.stream([HumanMessage(QUESTION)], config={"callbacks": [handler]}))
    assert streamed == "Set allkeys-lru"
    assert regulator.logprob_coverage() == 1.0
    assert regulator.metrics_snapshot()["velt.logprob_coverage"] == 1.0

    # Without logprobs the tokens still count, as tokens with none usable.
    plain = velt.Regulator.for_user("bob")
    model_without = scripted(iter([answer("Set allkeys-lru now")]))
    list(model_without.stream([HumanMessage(QUESTION)], config={"callbacks": [VeltCallbackHandler(plain)]}))
    assert plain.logprob_coverage() == 0.0


def test_parallel_tool_calls_on_executor_threads_reach_the_regulator_on_its_own_thread(target: Target) -> None:
    handler = target.hooks(VeltCallbackHandler)
    searches = Searches()
    calls = [{"name": "search", "args": {"query": f"redis {n}"}, "id": f"c{n}"} for n in range(4)]
    model = scripted(iter([AIMessage(content="", tool_calls=calls), answer("Use allkeys-lru.")]))
    run_agent(model, handler, [searches.tool], QUESTION, "sync")
    assert len(searches.runs) == 4
    assert threading.current_thread().name not in searches.runs  # the tools really ran elsewhere
    assert handler.failures == 0
    handler.flush()
    assert target.read(lambda r: r.tool_counts_by_name()) == {"search": 4}


def test_callbacks_from_many_threads_at_once_never_touch_the_regulator_off_its_thread(target: Target) -> None:
    # Every call its own tool and no guards: nothing stops the turn, so every event must arrive.
    handler = target.hooks(VeltCallbackHandler, guards=GuardConfig(same_call=None, same_error=None))
    handler.on_chat_model_start({}, [[HumanMessage(QUESTION, id="h1")]], run_id=uuid.uuid4())
    workers, per_worker = 8, 150
    faults: list[BaseException] = []
    start = threading.Barrier(workers + 1)

    def work(number: int) -> None:
        start.wait()
        try:
            for call in range(per_worker):
                run_id = uuid.uuid4()
                name = f"tool{number}.{call}"
                handler.on_tool_start({"name": name}, "", run_id=run_id, inputs={"n": call})
                if call % 5 == 0:
                    handler.on_tool_error(TimeoutError("slow"), run_id=run_id)
                else:
                    handler.on_tool_end(f"result {call}", run_id=run_id)
        except BaseException as fault:  # the regulator's thread fault derives from BaseException
            faults.append(fault)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(workers)]
    for thread in threads:
        thread.start()
    start.wait()
    # Meanwhile the owner thread keeps calling back, applying what has queued up so far.
    for _ in range(50):
        with contextlib.suppress(VeltCircuitBreak):
            handler.on_chat_model_start({}, [[HumanMessage(QUESTION, id="h1")]], run_id=uuid.uuid4())
    for thread in threads:
        thread.join()
    assert faults == []
    with contextlib.suppress(VeltCircuitBreak):
        handler.flush()
    assert handler.enforcer.pending == 0
    assert target.read(lambda r: r.tool_total_calls()) == workers * per_worker
    assert target.read(lambda r: r.tool_failure_count()) == workers * (per_worker // 5)
    assert handler.failures == 0


def test_a_handler_is_made_on_the_regulators_thread() -> None:
    made: list[velt.Regulator] = []
    ready, done = threading.Event(), threading.Event()

    def own() -> None:
        made.append(velt.Regulator.for_user("alice"))
        ready.set()
        done.wait(timeout=60)
        made.clear()  # the regulator is released on its own thread

    thread = threading.Thread(target=own)
    thread.start()
    ready.wait(timeout=60)
    try:
        with pytest.raises(ValueError, match="thread that created the regulator"):
            VeltCallbackHandler(made[0])
        gc.collect()
    finally:
        done.set()
        thread.join()


def test_without_langchain_the_handler_names_its_extra() -> None:
    script = textwrap.dedent(
        """
        import sys

        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("langchain_core", "langgraph"):
                    raise ModuleNotFoundError(name, name=name)
                return None

        sys.meta_path.insert(0, Refuse())
        import veltkit.langchain
        try:
            veltkit.langchain.VeltCallbackHandler
        except ImportError as error:
            print(error)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert 'pip install "velt[langchain]"' in result.stdout
