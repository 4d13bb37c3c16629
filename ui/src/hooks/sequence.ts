// Numbers the requests whose answers replace one held value: an answer is applied only when
// its request was sent after the one whose answer (or local change) is held.
export class Sequence {
  private sent = 0;
  private held = 0;

  next(): number {
    this.sent += 1;
    return this.sent;
  }

  // True when the answer of request `n` is newer than what is held; it is then held.
  accept(n: number): boolean {
    if (n <= this.held) return false;
    this.held = n;
    return true;
  }

  // A local change made now supersedes every answer of a request sent before it.
  supersede(): void {
    this.held = this.next();
  }
}
