"""The Heartbeat call, served on the asyncio event loop.

Each call gets a reader task that hands every decodable request to the
scheduler, and a queue of encoded responses that the call's handler yields
whenever the scheduler has put something in it. Requests and responses are
not paired, so either side may run ahead of the other.
"""

import asyncio
import sys
import traceback

import grpc
import grpc.aio

SERVICE = "brenlock.Brenlock"
METHOD = "Heartbeat"


class HeartbeatStream:
    """One open Heartbeat call as the scheduler sees it."""

    def __init__(self, peer: str):
        self.peer = peer
        self._queue: asyncio.Queue = asyncio.Queue()
        self._closed = False

    def send(self, response) -> None:
        if not self._closed:
            self._queue.put_nowait(response.SerializeToString())

    def finish(self) -> None:
        """Ends the call once everything queued before has been sent."""
        if not self._closed:
            self._closed = True
            self._queue.put_nowait(None)

    async def next_response(self):
        return await self._queue.get()


class HeartbeatServer:
    def __init__(self, pb, scheduler, progress, on_change):
        self._pb = pb
        self._scheduler = scheduler
        self._progress = progress
        self._on_change = on_change
        self._streams: set = set()
        # SO_REUSEPORT would let a second service bind a port that is in use
        # and receive half of the connections.
        self._server = grpc.aio.server(options=[("grpc.so_reuseport", 0)])
        handler = grpc.stream_stream_rpc_method_handler(self._heartbeat)
        self._server.add_generic_rpc_handlers(
            (grpc.method_handlers_generic_handler(SERVICE, {METHOD: handler}),))

    def bind(self, address: str) -> int:
        """Returns the bound port; raises RuntimeError when the address is unusable."""
        return self._server.add_insecure_port(address)

    async def start(self) -> None:
        await self._server.start()

    async def stop(self, grace: float) -> None:
        for stream in list(self._streams):
            stream.finish()
        # Let the handlers flush what they still hold before the server goes.
        await asyncio.sleep(0.2)
        await self._server.stop(grace)

    async def _heartbeat(self, request_iterator, context):
        # Requests arrive as bytes: decoding them here keeps a malformed one
        # from ever reaching grpc's own error handling.
        stream = HeartbeatStream(context.peer())
        self._streams.add(stream)
        reader = asyncio.create_task(self._read_requests(stream, request_iterator))
        try:
            while (response := await stream.next_response()) is not None:
                yield response
        finally:
            reader.cancel()
            self._streams.discard(stream)
            self._guarded(self._scheduler.stream_closed, stream)

    async def _read_requests(self, stream: HeartbeatStream, request_iterator) -> None:
        try:
            async for raw in request_iterator:
                try:
                    request = self._pb.HeartbeatRequest.FromString(raw)
                except Exception as error:  # any decoding fault is the peer's, not ours
                    self._progress.bad_request(stream.peer, f"undecodable HeartbeatRequest ({error})")
                    continue
                self._guarded(self._scheduler.handle_request, stream, request)
        except asyncio.CancelledError:
            raise
        except Exception:
            pass  # the peer went away; the call's end is handled below
        finally:
            stream.finish()

    def _guarded(self, action, *args) -> None:
        """A fault in handling one request must not end the service."""
        try:
            action(*args)
        except Exception:
            print("devservice: internal error while handling a request:", file=sys.stderr)
            traceback.print_exc()
        self._on_change()
