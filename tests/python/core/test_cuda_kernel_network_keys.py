"""A network holding CUDA-kernel source: training placement waits for key capture, and a network
saved in one process loads and runs in another with the keys the capture file received."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

BUILD = textwrap.dedent('''
    import json, sys
    import numpy as np
    import kavo
    from kavo import DataType
    from kavo.layers import CustomLayer, NetworkInput, NetworkOutput
    from kavo.physical import CudaKernelExpression, DynamicExpression, ExpressionDefinition
    from kavo.physical import Expression as E

    SOURCE = """
    __global__ void cube(const float *x, float *y, unsigned n) {
        unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
        if (i < n) y[i] = x[i] * x[i] * x[i];
    }
    """
    F32 = DataType.fp32
    CPU = kavo.physical.Placement(kavo.physical.DeviceType.cpu)

    def cpu_tensor(array):
        tensor = kavo.physical.PhysicalTensor(CPU, kavo.physical.PhysicalTensor.Descriptor(F32, list(array.shape)))
        tensor.numpy()[...] = array
        return tensor

    def cube_network():
        numel = CudaKernelExpression.numel("x")
        kernel = (CudaKernelExpression.builder("cube").source(SOURCE).entry("cube").input("x", F32).output_like("y", F32, "x")
                  .scalar("n", DataType.uint32, numel).launch_grid_1d(numel, 32).build())
        definition = ExpressionDefinition.from_outputs(kernel.apply({"x": E.input("feature_input") + 1.0}))
        net = kavo.Network("cubes")
        x = NetworkInput(net, "x", [3], F32).get_feature_output()
        layer = CustomLayer(net, x, output_names=["y"], build=DynamicExpression.from_expression_definition(definition))
        NetworkOutput(net, "out", layer["y"], F32)
        return net

    X = np.array([[0.5, -1.0, 2.0], [1.5, 0.0, -3.0]], np.float32)
''')

SAVE = BUILD + textwrap.dedent('''
    directory, keys_path = sys.argv[1], sys.argv[2]
    net = cube_network()
    try:
        net.place(2)
        raise SystemExit("training placement went ahead without key capture")
    except RuntimeError as error:
        print(json.dumps({"refusal": str(error)}))
    net.place(2, inference_only=True)  # inference needs no keys
    net.capture_cuda_kernel_save_keys_to_file(keys_path)
    placed = net.place(2)
    placed.save(directory)
''')

LOAD = BUILD + textwrap.dedent('''
    directory, public_key, decryption_key = sys.argv[1:4]
    net = kavo.Network._load_from_path(directory, "cubes", True, public_key, decryption_key)
    out = net.place(2, inference_only=True).infer({"x": cpu_tensor(X)})["out"].numpy()
    print(json.dumps({"out": out.tolist()}))
''')


def run(script, *arguments):
    done = subprocess.run([sys.executable, "-c", script, *map(str, arguments)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done


def test_training_placement_waits_for_key_capture_and_the_saved_network_loads_elsewhere(tmp_path):
    directory, keys_path = tmp_path / "model", tmp_path / "keys.json"
    saved = run(SAVE, directory, keys_path)
    refusal = json.loads(saved.stdout.splitlines()[0])["refusal"]
    assert "capture_cuda_kernel_save_keys_to_file" in refusal and "inference_only=True" in refusal

    keys = json.loads(keys_path.read_text())
    assert keys["status"] == "saved" and len(keys["keys"]) == 1
    (key,) = keys["keys"]
    # The keys never reach the saved model itself.
    model_text = "".join(path.read_text(errors="ignore") for path in directory.rglob("*") if path.is_file())
    assert key["signing_public_key"] not in model_text and key["source_decryption_key"] not in model_text

    loaded = run(LOAD, directory, key["signing_public_key"], key["source_decryption_key"])
    x = np.array([[0.5, -1.0, 2.0], [1.5, 0.0, -3.0]], np.float32)
    np.testing.assert_allclose(json.loads(loaded.stdout)["out"], (x + 1.0) ** 3, rtol=1e-6)


@pytest.mark.parametrize("wrong", ["public", "decryption"])
def test_the_other_process_needs_the_captured_keys(tmp_path, wrong):
    directory, keys_path = tmp_path / "model", tmp_path / "keys.json"
    run(SAVE, directory, keys_path)
    (key,) = json.loads(keys_path.read_text())["keys"]
    public, decryption = key["signing_public_key"], key["source_decryption_key"]
    if wrong == "public":
        public = ""
    else:
        decryption = ""
    done = subprocess.run([sys.executable, "-c", LOAD, str(directory), public, decryption], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode != 0 and "RuntimeError" in done.stderr
